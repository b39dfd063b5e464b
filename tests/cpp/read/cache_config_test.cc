/*
 * Checks how cache budgets are worked out from text settings and the machine's memory, and how the
 * caches then count, weigh and prune their entries. Settings reach CacheConfig::from through a
 * lookup function, so the tests feed it a map and leave the process environment alone. A budget
 * without a value means the cache is switched off, which differs from a budget of zero. The
 * CacheSet tests pass their capacities in directly and read the results from the shared counters,
 * from usage and from what can still be fetched.
 */
#include "korvel/read/cache_config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/read/cache_set.h"

namespace korvel::read {
namespace {

constexpr std::uint64_t kMiB = 1048576;

// A name that is not in the map yields no value, while a name mapped to an empty string yields
// that string; the parsing tests need the two kept apart. No memory size is passed, so the
// adjacency budget takes its fixed default.
CacheConfig config_of(const std::map<std::string, std::string>& env) {
  return CacheConfig::from([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(CacheConfig, DefaultsWhenNothingIsSet) {
  const CacheConfig c = config_of({});
  // 268435456 is 256 MiB, and the adjacency figure below is twice that, 512 MiB.
  EXPECT_EQ(c.sst_cache_bytes, 268435456u);
  EXPECT_EQ(c.decoded_row_group_bytes, 268435456u);
  EXPECT_EQ(c.node_cache_bytes, 268435456u);
  EXPECT_EQ(c.adjacency_bytes, 536870912u);
}

TEST(CacheConfig, AdjacencyDefaultFollowsTheMachine) {
  auto on = [](std::uint64_t physical, const std::map<std::string, std::string>& env = {}) {
    return CacheConfig::from(
        [&](const char* name) -> std::optional<std::string> {
          auto it = env.find(name);
          return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        physical);
  };
  EXPECT_EQ(on(16384 * kMiB).adjacency_bytes, 2048 * kMiB);  // an eighth of 16 GiB
  // An eighth of 2048 MiB is 256 MiB, which is raised to 512.
  EXPECT_EQ(on(2048 * kMiB).adjacency_bytes, 512 * kMiB);    // never below the fixed default
  EXPECT_EQ(on(16384 * kMiB, {{kAdjacencyBudget, "64"}}).adjacency_bytes, 64 * kMiB);  // a setting wins
  // Switched off, the budget has no value at all, however much memory there is.
  EXPECT_EQ(on(16384 * kMiB, {{kAdjacencySwitch, "0"}}).adjacency_bytes, std::nullopt);
}

// Text that is not a plain decimal number, with an optional plus sign, falls back to the 256 MiB
// default instead of failing. "0" is a valid number and gives a budget of zero. 2^44 MiB would be
// 2^64 bytes, one more than the type holds, so it is capped at the maximum.
TEST(CacheConfig, BudgetsParseAsMebibytes) {
  struct Case {
    std::string text;
    std::uint64_t bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"+64", 64 * kMiB},
           {"64", 64 * kMiB},
           {"-64", 256 * kMiB},
           {"64 ", 256 * kMiB},
           {"0x40", 256 * kMiB},
           {"", 256 * kMiB},
           {"+", 256 * kMiB},
           {"6_4", 256 * kMiB},
           {"0", 0},
           {"17592186044416", UINT64_MAX},       // 2^44: the product saturates
           {"18446744073709551616", 256 * kMiB},  // 2^64 does not fit
           {"\xff", 256 * kMiB},
       }) {
    const CacheConfig cfg = config_of({{kSstCacheBudget, c.text}, {kNodeCacheBudget, c.text}});
    EXPECT_EQ(cfg.sst_cache_bytes, c.bytes) << c.text;
    EXPECT_EQ(cfg.node_cache_bytes, c.bytes) << c.text;
  }
}

// The text is compared as it stands, without trimming or reading it as a number, so " 0" and "00"
// leave the cache on.
TEST(CacheConfig, ASwitchIsOffOnlyForExactlyZero) {
  struct Case {
    std::string text;
    bool on;
  };
  for (const Case& c : std::vector<Case>{
           {"0", false}, {" 0", true}, {"00", true}, {"false", true}, {"off", true}, {"", true}, {"1", true}}) {
    const CacheConfig cfg = config_of({{kSstCacheSwitch, c.text}, {kNodeCacheSwitch, c.text}, {kAdjacencySwitch, c.text}});
    EXPECT_EQ(cfg.sst_cache_bytes.has_value(), c.on) << c.text;
    EXPECT_EQ(cfg.node_cache_bytes.has_value(), c.on) << c.text;
    EXPECT_EQ(cfg.adjacency_bytes.has_value(), c.on) << c.text;
  }
  // The decoded row-group budget has no switch of its own.
  EXPECT_EQ(config_of({{kSstCacheSwitch, "0"}}).decoded_row_group_bytes, 256 * kMiB);
}

// Without a readable setting the result is the larger of a quarter of physical memory and the
// table cache: 16384 MiB gives 4096, while 1024 MiB gives 256 and yields to a table cache of 4096.
// A readable setting is taken as it is, even zero, below the table cache.
TEST(CacheConfig, DerivedBudgetIsAQuarterOfMemoryUnlessSet) {
  struct Case {
    std::optional<std::string> setting;
    std::uint64_t physical;
    std::uint64_t table_cache;
    std::uint64_t bytes;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 16384 * kMiB, 64 * kMiB, 4096 * kMiB},
           {std::nullopt, 0, 64 * kMiB, 64 * kMiB},              // unknown machine
           {std::nullopt, 1024 * kMiB, 4096 * kMiB, 4096 * kMiB},  // a larger table cache wins
           {"100", 16384 * kMiB, 64 * kMiB, 100 * kMiB},
           {"0", 16384 * kMiB, 64 * kMiB, 0},
           {"x", 16384 * kMiB, 64 * kMiB, 4096 * kMiB},  // unreadable: the default
       }) {
    // The view borrows the string held by the row, which lives until the loop is over.
    const auto setting = c.setting ? std::optional<std::string_view>(*c.setting) : std::nullopt;
    EXPECT_EQ(derived_cache_budget(setting, c.physical, c.table_cache), c.bytes) << c.setting.value_or("unset");
  }
}

TEST(CacheSet, ZeroCapacityKeepsNothingButStillCounts) {
  auto set = CacheSet::build(0, 0);
  // Asking for zero still leaves a shard with a capacity of 1, but the entry below weighs 23, its
  // 22 path bytes plus one of content.
  EXPECT_EQ(set->sst_cache().shard_capacity(0), 1u);
  const ObjectKey key{1, "g/sst/level0/a.parquet"};
  EXPECT_FALSE(set->sst_get(key));
  set->sst_insert(key, base::Bytes::copy_of(std::string_view("x")));
  EXPECT_FALSE(set->sst_get(key));
  EXPECT_EQ(set->stats().sst_misses.load(), 2u);
  // The insert is counted even though nothing was kept.
  EXPECT_EQ(set->stats().sst_inserts.load(), 1u);
  EXPECT_EQ(set->sst_usage(), 0u);
}

TEST(CacheSet, ObjectCacheWeighsPathAndBytesAndCountsHits) {
  auto set = CacheSet::build(1 << 20, 1 << 20);
  const ObjectKey key{1, "g/t"};
  set->sst_insert(key, base::Bytes::copy_of(std::string_view("12345")));
  // Only the three path bytes and the five content bytes are weighed; the store number in the key
  // adds nothing.
  EXPECT_EQ(set->sst_usage(), 3u + 5u);
  EXPECT_TRUE(set->sst_get(key));
  EXPECT_FALSE(set->sst_get(ObjectKey{2, "g/t"}));  // same path, another store
  EXPECT_EQ(set->stats().sst_hits.load(), 1u);
  EXPECT_EQ(set->stats().sst_misses.load(), 1u);
}

TEST(CacheSet, PathKeyedMapsReplaceAndPruneByNamespace) {
  PathKeyedMap<int> map;
  std::atomic<std::uint64_t> hits{0}, misses{0}, inserts{0};
  auto put = [&](ObjectKey key, int v) { map.insert(std::move(key), std::make_shared<const int>(v), inserts); };
  put({1, "p/x"}, 1);
  put({1, "p/x"}, 2);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(*map.get({1, "p/x"}, hits, misses), 2);
  // Replacing an entry counts as an insert too.
  EXPECT_EQ(inserts.load(), 2u);

  put({1, "p/live"}, 3);
  put({1, "p2/x"}, 4);  // a namespace whose prefix merely begins with "p"
  put({2, "p/x"}, 5);   // the same namespace in another store
  put({1, "p"}, 6);     // the prefix alone is not inside the namespace
  // Removes entries of store 1 whose path lies under "p/" and is not in the list, which here is
  // just "p/x".
  map.prune(1, "p", {"p/live"});
  EXPECT_FALSE(map.get({1, "p/x"}, hits, misses));
  EXPECT_TRUE(map.get({1, "p/live"}, hits, misses));
  EXPECT_TRUE(map.get({1, "p2/x"}, hits, misses));
  EXPECT_TRUE(map.get({2, "p/x"}, hits, misses));
  EXPECT_TRUE(map.get({1, "p"}, hits, misses));
  // One hit from the read before pruning and four from the entries that survived it.
  EXPECT_EQ(hits.load(), 5u);
  EXPECT_EQ(misses.load(), 1u);
}

TEST(CacheSet, PruningDropsThePiecesDerivedFromTablesThatAreGone) {
  auto set = CacheSet::build(1024, 1024, 1 << 20);
  DerivedCache& derived = set->derived();
  // Joins the fields with the 0x1f separator. In the keys below the second field is the store
  // number and the third a path, and pruning decides by these two.
  auto key = [](std::initializer_list<std::string_view> fields) {
    std::string out;
    for (const auto f : fields) out += (out.empty() ? "" : "\x1f") + std::string(f);
    return out;
  };
  const std::vector<std::string> keys = {
      key({"vector", "1", "p/dead", "Doc", "v"}),  // gone: dropped
      key({"bm25", "1", "p/dead"}),                // gone, nothing after the path: dropped
      key({"vector", "1", "p/live", "Doc", "v"}),  // still listed
      key({"vector", "2", "p/dead", "Doc", "v"}),  // another store
      key({"labelids", "1", "p2/dead", "3"}),      // a namespace whose prefix merely begins with "p"
      key({"chain", "1", "p", "7", "0"}),          // built from a whole view, not from one table
      "plain",
  };
  for (const auto& key : keys) derived.insert(key, std::make_shared<const int>(1), 1);
  set->prune(1, "p", {"p/live"});
  std::vector<std::string> kept;
  for (const auto& key : keys)
    if (derived.peek<int>(key)) kept.push_back(key);
  // The two dropped keys must stay at the front of the list, because the expected result is
  // everything from the third key on, in the same order.
  EXPECT_EQ(kept, std::vector<std::string>(keys.begin() + 2, keys.end()));
}

}  // namespace
}  // namespace korvel::read
