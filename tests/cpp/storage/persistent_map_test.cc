#include "korvel/storage/persistent_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvel::storage {
namespace {

using IntMap = PersistentMap<int, std::string>;

template <class Map, class Oracle>
void expect_same(const Map& map, const Oracle& oracle) {
  ASSERT_EQ(map.size(), oracle.size());
  auto it = map.begin();
  for (const auto& [k, v] : oracle) {
    ASSERT_NE(it, map.end());
    ASSERT_EQ(it.key(), k);
    ASSERT_EQ(it.value(), v);
    ++it;
  }
  EXPECT_EQ(it, map.end());
}

TEST(PersistentMap, ReplaceReturnsPreviousValueAndKeepsCount) {
  IntMap m;
  EXPECT_EQ(m.insert(7, "seven"), std::nullopt);
  EXPECT_EQ(m.insert(7, "five"), std::optional<std::string>("seven"));
  EXPECT_EQ(m.size(), 1u);
  ASSERT_NE(m.find(7), nullptr);
  EXPECT_EQ(*m.find(7), "five");
  EXPECT_EQ(m.find(8), nullptr);
  EXPECT_EQ(IntMap().begin(), IntMap().end());
  EXPECT_EQ(IntMap().lower_bound(1), IntMap().end());
}

// Random inserts (new keys and replacements) with a copy taken every few steps: every copy must
// keep exactly the contents it had when taken, however the map changed afterwards.
TEST(PersistentMap, CopiesKeepTheirContentsUnderRandomInserts) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> key_dist(-4000, 4000);
    IntMap map;
    std::map<int, std::string> oracle;
    std::vector<std::pair<IntMap, std::map<int, std::string>>> copies;
    for (int step = 0; step < 12000; ++step) {
      int k = key_dist(rng);
      std::string v = std::to_string(step);
      auto replaced = map.insert(k, v);
      auto found = oracle.find(k);
      if (found == oracle.end()) {
        EXPECT_EQ(replaced, std::nullopt);
        oracle.emplace(k, v);
      } else {
        ASSERT_EQ(replaced, std::optional<std::string>(found->second));
        found->second = v;
      }
      if (step % 331 == 0) copies.emplace_back(map, oracle);
    }
    expect_same(map, oracle);
    for (const auto& [copy, copy_oracle] : copies) expect_same(copy, copy_oracle);

    // Point and range lookups agree with the oracle, including keys absent and past the end.
    for (int k = -4010; k <= 4010; k += 7) {
      auto o = oracle.lower_bound(k);
      auto it = map.lower_bound(k);
      if (o == oracle.end()) {
        EXPECT_EQ(it, map.end()) << k;
      } else {
        ASSERT_NE(it, map.end()) << k;
        EXPECT_EQ(it.key(), o->first);
      }
      const std::string* f = map.find(k);
      EXPECT_EQ(f != nullptr, oracle.contains(k)) << k;
    }
  }
}

// Ascending inserts only ever split the rightmost path; descending ones the leftmost.
TEST(PersistentMap, MonotonicInsertsIterateInOrder) {
  for (bool ascending : {true, false}) {
    PersistentMap<int, int> map;
    std::map<int, int> oracle;
    for (int i = 0; i < 40000; ++i) {
      int k = ascending ? i : -i;
      map.insert(k, i);
      oracle.emplace(k, i);
    }
    expect_same(map, oracle);
  }
}

}  // namespace
}  // namespace korvel::storage
