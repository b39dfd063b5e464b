/*
 * Exercises an LRU cache split into eight shards, each with its own capacity and its own order of
 * use. The values serve as their own weights and the hash is the key itself, so a test picks both
 * the shard and the load by hand: keys 0, 8 and 16 compete in shard 0, while key 1 is in another.
 */
#include "korvel/read/lru_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::read {
namespace {

struct ValueWeight {
  std::uint64_t operator()(const std::uint64_t&, const std::uint64_t& w) const { return w; }
};
// The key picks its shard: key % 8.
struct IdentityHash {
  std::size_t operator()(std::uint64_t k) const { return k; }
};
using Cache = ShardedLruCache<std::uint64_t, std::uint64_t, ValueWeight, IdentityHash>;

TEST(ShardedLruCache, CapacitySplitsOverEightShards) {
  struct Case {
    std::uint64_t capacity;
    std::vector<std::uint64_t> shards;
  };
  // The remainder goes to the first shards, one each: 10 is 8 + 2. Capacity 0 is raised to 1, and
  // UINT64_MAX, which is 8 * 2^61 - 1, must be split without overflow on the way.
  for (const Case& c : std::vector<Case>{
           {10, {2, 2, 1, 1, 1, 1, 1, 1}},
           {0, {1, 0, 0, 0, 0, 0, 0, 0}},
           {1, {1, 0, 0, 0, 0, 0, 0, 0}},
           {16, {2, 2, 2, 2, 2, 2, 2, 2}},
           {UINT64_MAX, {2305843009213693952, 2305843009213693952, 2305843009213693952, 2305843009213693952,
                         2305843009213693952, 2305843009213693952, 2305843009213693952, 2305843009213693951}},
       }) {
    Cache cache(c.capacity);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(cache.shard_capacity(i), c.shards[i]) << c.capacity << " shard " << i;
  }
}

TEST(ShardedLruCache, EvictsLeastRecentlyUsedWithinTheShard) {
  Cache cache(80);  // 10 per shard
  cache.insert(0, 4);
  cache.insert(8, 4);
  cache.insert(1, 9);          // another shard: untouched by what follows
  ASSERT_TRUE(cache.get(0));  // 8 is now the least recently used of shard 0
  // 4 + 4 + 4 exceeds the shard's 10, so key 8 goes, although the cache as a whole has room.
  cache.insert(16, 4);
  EXPECT_TRUE(cache.get(0));
  EXPECT_FALSE(cache.get(8));
  EXPECT_TRUE(cache.get(16));
  EXPECT_TRUE(cache.get(1));
  EXPECT_EQ(cache.usage(), 4u + 4u + 9u);
}

TEST(ShardedLruCache, ExactFitEvictsNothingAndOversizeIsNotKept) {
  Cache cache(80);
  cache.insert(0, 4);
  cache.insert(8, 6);  // 10 of 10
  EXPECT_EQ(cache.size(), 2u);
  cache.insert(16, 11);  // heavier than the whole shard
  EXPECT_FALSE(cache.get(16));
  EXPECT_EQ(cache.size(), 2u);
  cache.insert(0, 11);  // replacing with an oversize value drops the old entry too
  EXPECT_FALSE(cache.get(0));
  EXPECT_EQ(cache.usage(), 6u);
}

TEST(ShardedLruCache, ReplacingAKeyReweighsIt) {
  Cache cache(800);
  cache.insert(3, 40);
  // Each shard holds 100: counting the old 40 beside the new 70 would go over.
  cache.insert(3, 70);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.usage(), 70u);
  EXPECT_EQ(*cache.get(3), 70u);
  cache.erase_if([](std::uint64_t k) { return k == 3; });
  EXPECT_EQ(cache.usage(), 0u);
}

}  // namespace
}  // namespace korvel::read
