/*
 * Checks a node cache with one budget by weight, whose entries are either a node or a known
 * absence. A key joins label, store, prefix, version and node id, and a difference in the label,
 * store or version is enough to miss. When an insert takes the usage over the budget, entries
 * leave from the lowest version upwards and, within a version, in order of insertion; lookups do
 * not change that order. The expected counters follow from the exact sequence of calls.
 */
#include "korvel/read/node_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvel::read {
namespace {

core::NodeId id_of(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[15] = n;
  return core::NodeId::from_bytes(b);
}

const auto kPrefix = std::make_shared<const std::string>("g");

NodeCacheKey key(std::string label, std::uint64_t version, std::uint8_t n, std::uint64_t store = 1) {
  return NodeCacheKey{std::move(label), store, kPrefix, version, id_of(n)};
}

NodeView node(std::uint8_t n) {
  NodeView v;
  v.id = id_of(n);
  v.labels = {"A", "B"};
  v.properties.emplace("name", core::PropertyValue::str("x"));
  return v;
}

TEST(NodeCache, Weights) {
  // An absent answer weighs 80 plus the bytes of the key's label, here six.
  EXPECT_EQ(NodeCache::weight(key("Person", 1, 1), std::nullopt), 86u);
  EXPECT_EQ(NodeCache::weight(key("A", 1, 1), node(1)), 176u + 1 + 2 + (4 + 64));
}

TEST(NodeCache, HitsMissesAndAbsentAnswers) {
  NodeCache cache(1 << 20);
  EXPECT_FALSE(cache.get(key("A", 1, 1)));
  cache.insert(key("A", 1, 1), std::nullopt);
  auto got = cache.get(key("A", 1, 1));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);  // known absent, counted as a hit
  cache.insert(key("A", 1, 2), node(2));
  EXPECT_EQ(**cache.get(key("A", 1, 2)), node(2));
  // Another store, another version or another label is another key.
  EXPECT_FALSE(cache.get(key("A", 1, 2, 2)));
  EXPECT_FALSE(cache.get(key("A", 2, 2)));
  EXPECT_FALSE(cache.get(key("a", 1, 2)));
  // The hits are the known absence and node 2; the misses are the first lookup and the three keys
  // that differ.
  EXPECT_EQ(cache.counters().hits.load(), 2u);
  EXPECT_EQ(cache.counters().misses.load(), 4u);
  EXPECT_EQ(cache.counters().inserts.load(), 2u);
}

TEST(NodeCache, EvictsLowestVersionFirstThenOldestInsert) {
  // Absent answers under a one-byte label weigh 81: room for exactly three.
  NodeCache cache(3 * 81);
  cache.insert(key("A", 7, 1), std::nullopt);  // inserted first, but of the newer version
  cache.insert(key("A", 5, 2), std::nullopt);
  cache.insert(key("A", 5, 3), std::nullopt);
  EXPECT_EQ(cache.usage(), 3u * 81);  // exactly at the budget: nothing evicted
  // 324 is over the budget of 243. Node 2 goes as the oldest of version 5, although node 1 was
  // inserted before it.
  cache.insert(key("A", 5, 4), std::nullopt);
  EXPECT_FALSE(cache.get(key("A", 5, 2)));
  EXPECT_TRUE(cache.get(key("A", 5, 3)));
  EXPECT_TRUE(cache.get(key("A", 7, 1)));
  cache.insert(key("A", 9, 5), std::nullopt);
  cache.insert(key("A", 9, 6), std::nullopt);
  EXPECT_FALSE(cache.get(key("A", 5, 3)));
  EXPECT_FALSE(cache.get(key("A", 5, 4)));
  EXPECT_TRUE(cache.get(key("A", 7, 1)));
  EXPECT_EQ(cache.counters().evictions.load(), 3u);
}

TEST(NodeCache, ReinsertMovesTheKeyToTheEndOfItsVersion) {
  NodeCache cache(3 * 81);
  cache.insert(key("A", 5, 1), std::nullopt);
  cache.insert(key("A", 5, 2), std::nullopt);
  // Now 1 stands behind 2, so the fourth node pushes out 2.
  cache.insert(key("A", 5, 1), std::nullopt);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.usage(), 2u * 81);
  cache.insert(key("A", 5, 3), std::nullopt);
  cache.insert(key("A", 5, 4), std::nullopt);
  EXPECT_FALSE(cache.get(key("A", 5, 2)));
  EXPECT_TRUE(cache.get(key("A", 5, 1)));
  EXPECT_EQ(cache.counters().inserts.load(), 5u);
}

TEST(NodeCache, AnEntryHeavierThanTheBudgetStaysAlone) {
  NodeCache cache(100);
  cache.insert(key("A", 1, 1), std::nullopt);
  cache.insert(key("A", 1, 2), node(2));  // 247 > 100
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get(key("A", 1, 2)));
  EXPECT_FALSE(cache.get(key("A", 1, 1)));
  // Both have version 1, so the older entry goes: 247 + 81 is over 100.
  cache.insert(key("A", 1, 3), std::nullopt);  // the next insert evicts it in turn
  EXPECT_FALSE(cache.get(key("A", 1, 2)));
  EXPECT_EQ(NodeCache(0).budget(), 1u);
}

}  // namespace
}  // namespace korvel::read
