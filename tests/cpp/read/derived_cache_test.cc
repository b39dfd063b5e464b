#include "korvel/read/derived_cache.h"

#include <gtest/gtest.h>

namespace korvel::read {
namespace {

TEST(DerivedCacheTest, KeepsWithinItsBudgetLeastRecentlyUsedFirst) {
  DerivedCache cache(100);
  auto value = [](int v) { return std::make_shared<const int>(v); };
  cache.insert("a", value(1), 39);  // weighs 40 with its key
  cache.insert("b", value(2), 39);
  ASSERT_NE(cache.get<int>("a"), nullptr);  // now b is the least recently used
  cache.insert("c", value(3), 39);
  EXPECT_EQ(cache.get<int>("b"), nullptr);
  EXPECT_EQ(*cache.get<int>("a"), 1);
  EXPECT_EQ(*cache.get<int>("c"), 3);
  EXPECT_EQ(cache.usage(), 80u);
  cache.insert("d", value(4), 100);  // heavier than the whole budget: not kept, nothing evicted
  EXPECT_EQ(cache.get<int>("d"), nullptr);
  EXPECT_EQ(cache.size(), 2u);
  cache.insert("a", value(5), 9);  // replaced, with its new weight
  EXPECT_EQ(*cache.get<int>("a"), 5);
  EXPECT_EQ(cache.usage(), 50u);
  cache.erase_prefix("c");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.usage(), 10u);
}

TEST(DerivedCacheTest, AnOfferIsKeptOnlyWhenItFitsBesideWhatIsHeld) {
  DerivedCache cache(100);
  auto value = [](int v) { return std::make_shared<const int>(v); };
  cache.insert("a", value(1), 49);                 // 50
  EXPECT_FALSE(cache.offer("b", value(2), 59));    // 60 more would pass the budget: a stays
  EXPECT_EQ(*cache.get<int>("a"), 1);
  EXPECT_EQ(cache.get<int>("b"), nullptr);
  EXPECT_TRUE(cache.offer("b", value(3), 49));     // exactly fills it
  EXPECT_EQ(cache.usage(), 100u);
  EXPECT_TRUE(cache.offer("a", value(4), 29));     // replacing counts the old weight out
  EXPECT_EQ(*cache.get<int>("a"), 4);
  EXPECT_EQ(cache.usage(), 80u);
  cache.insert("c", value(5), 39);                 // an insert still evicts (b, least recent)
  EXPECT_EQ(cache.get<int>("b"), nullptr);
  EXPECT_EQ(cache.size(), 2u);
}

// A spare entry (kept only to build others again) goes first when room is needed, an offer pushes
// it out too, and a peek neither refreshes it nor counts as a hit or a miss; once read with get it
// is an entry like any other.
TEST(DerivedCacheTest, SpareEntriesGoFirstUntilReadWithGet) {
  auto value = [](int v) { return std::make_shared<const int>(v); };
  DerivedCache cache(100);
  cache.insert("a", value(1), 29);                     // 30
  EXPECT_TRUE(cache.keep_spare("s", value(2), 29));    // 30, behind a
  EXPECT_FALSE(cache.keep_spare("t", value(3), 49));   // would pass the budget: not kept
  const std::uint64_t hits = cache.hits(), misses = cache.misses();
  EXPECT_EQ(*cache.peek<int>("s"), 2);
  EXPECT_EQ(cache.peek<int>("t"), nullptr);
  EXPECT_EQ(cache.hits(), hits);
  EXPECT_EQ(cache.misses(), misses);
  cache.insert("b", value(4), 49);  // needs 10 more: the spare one goes, not the older a
  EXPECT_EQ(cache.peek<int>("s"), nullptr);
  EXPECT_EQ(*cache.get<int>("a"), 1);
  EXPECT_TRUE(cache.keep_spare("s", value(5), 19));  // fills the budget
  EXPECT_TRUE(cache.offer("c", value(6), 9));        // fits beside a and b once s is out
  EXPECT_EQ(cache.peek<int>("s"), nullptr);
  EXPECT_EQ(cache.usage(), 90u);

  DerivedCache used(100);
  used.insert("a", value(1), 29);
  EXPECT_TRUE(used.keep_spare("s", value(2), 29));
  EXPECT_EQ(*used.get<int>("s"), 2);                 // read: no longer spare
  EXPECT_FALSE(used.offer("c", value(3), 49));       // would have pushed a spare s out
  EXPECT_EQ(*used.get<int>("s"), 2);
}

}  // namespace
}  // namespace korvel::read
