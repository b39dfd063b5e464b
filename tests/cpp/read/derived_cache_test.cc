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

}  // namespace
}  // namespace korvel::read
