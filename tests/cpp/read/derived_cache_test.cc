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

}  // namespace
}  // namespace korvel::read
