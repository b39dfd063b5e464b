#include "korvel/storage/persistent_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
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

// Puts `run` (ascending keys, equal keys in write order) in with insert_sorted, checking that the
// run is read as promised: each entry taken once and in order, no key read after it was taken.
// Returns the values reported replaced.
std::vector<std::string> insert_run(IntMap& map, const std::vector<std::pair<int, std::string>>& run) {
  std::vector<std::string> replaced;
  std::size_t next_take = 0;
  map.insert_sorted(
      run.size(),
      [&](std::size_t i) -> const int& {
        EXPECT_GE(i, next_take);
        return run[i].first;
      },
      [&](std::size_t i) {
        EXPECT_EQ(i, next_take);
        ++next_take;
        return run[i];
      },
      [&](const int& key, const std::string& old) { replaced.push_back(std::to_string(key) + "=" + old); });
  EXPECT_EQ(next_take, run.size());
  return replaced;
}

// The bulk insert against one-by-one inserts of the same runs: random runs, runs below, above and
// between the keys present, runs of keys present only (repeated within the run too), empty runs,
// and runs big enough to split the root several times, with single inserts in between (into leaves
// the bulk insert sized exactly). A copy taken before a run must keep what it had.
TEST(PersistentMap, SortedRunsInsertLikeSingleInserts) {
  for (unsigned seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    IntMap bulk, single;
    std::map<int, std::string> oracle;
    int serial = 0;
    for (int step = 0; step < 40; ++step) {
      const int lowest = oracle.empty() ? 0 : oracle.begin()->first;
      const int highest = oracle.empty() ? 0 : oracle.rbegin()->first;
      const auto size_dist = [&](int most) { return static_cast<int>(rng() % static_cast<unsigned>(most + 1)); };
      std::vector<int> keys;
      switch (step == 0 ? 6 : rng() % 8) {
        case 0:  // random, overlapping what is there
        case 6:
          for (int n = size_dist(3000); n > 0; --n) keys.push_back(static_cast<int>(rng() % 40000) - 20000);
          break;
        case 1:  // below every key
          for (int n = size_dist(2000); n > 0; --n) keys.push_back(lowest - 1 - static_cast<int>(rng() % 5000));
          break;
        case 2:  // above every key
          for (int n = size_dist(2000); n > 0; --n) keys.push_back(highest + 1 + static_cast<int>(rng() % 5000));
          break;
        case 3: {  // into one narrow gap
          const int from = static_cast<int>(rng() % 40000) - 20000;
          for (int n = size_dist(500); n > 0; --n) keys.push_back(from + static_cast<int>(rng() % 600));
          break;
        }
        case 4:  // keys present only, each maybe several times
          for (const auto& [k, v] : oracle)
            if (rng() % 4 == 0)
              for (int times = 1 + static_cast<int>(rng() % 3); times > 0; --times) keys.push_back(k);
          break;
        case 5:  // empty
          break;
        default:  // big: splits the root again and again when the map is small (step 0)
          for (int n = 5000 + size_dist(10000); n > 0; --n)
            keys.push_back(static_cast<int>(rng() % 100000) - 50000);
          break;
      }
      std::vector<std::pair<int, std::string>> run;
      for (int k : keys) run.emplace_back(k, "v" + std::to_string(serial++));
      std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

      // Every third run goes in with no copy alive, so its leaves change in place.
      std::optional<IntMap> before;
      if (step % 3 != 0) before = bulk;
      const std::map<int, std::string> before_oracle = oracle;
      std::vector<std::string> single_replaced;
      for (const auto& [k, v] : run) {
        if (auto old = single.insert(k, v)) single_replaced.push_back(std::to_string(k) + "=" + *old);
        oracle[k] = v;
      }
      ASSERT_EQ(insert_run(bulk, run), single_replaced) << "seed " << seed << " step " << step;
      expect_same(bulk, oracle);
      if (before) expect_same(*before, before_oracle);

      for (int n = 0; n < 20; ++n) {
        const int k = static_cast<int>(rng() % 40000) - 20000;
        const std::string v = "s" + std::to_string(serial++);
        ASSERT_EQ(bulk.insert(k, v), single.insert(k, v));
        oracle[k] = v;
      }
    }
    expect_same(bulk, oracle);
    expect_same(single, oracle);
    // Point and range lookups, keys absent and past either end included.
    for (int k = -60000; k <= 60000; k += 37) {
      const auto o = oracle.lower_bound(k);
      const auto it = bulk.lower_bound(k);
      if (o == oracle.end()) {
        EXPECT_EQ(it, bulk.end()) << k;
      } else {
        ASSERT_NE(it, bulk.end()) << k;
        EXPECT_EQ(it.key(), o->first);
      }
      const std::string* f = bulk.find(k);
      ASSERT_EQ(f != nullptr, oracle.contains(k)) << k;
      if (f) {
        EXPECT_EQ(*f, oracle.at(k));
      }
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
