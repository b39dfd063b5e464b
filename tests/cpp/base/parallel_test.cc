#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "korvel/base/parallel_for.h"
#include "korvel/base/parallel_sort.h"

namespace korvel::base {
namespace {

TEST(ParallelFor, CoversEveryIndexOnceInRangesOfAtMostTheGrain) {
  ThreadPool pool(3);
  for (const auto& [n, grain] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 4}, {1, 4}, {4, 4}, {5, 4}, {1000, 7}, {1000, 0}, {64, 1000}}) {
    std::vector<std::atomic<int>> hits(n);
    std::atomic<std::size_t> widest{0};
    parallel_for(pool, n, grain, [&](std::size_t begin, std::size_t end) {
      ASSERT_LT(begin, end);
      std::size_t w = end - begin, seen = widest.load();
      while (w > seen && !widest.compare_exchange_weak(seen, w)) {
      }
      for (std::size_t i = begin; i < end; ++i) ++hits[i];
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << "/" << grain << " at " << i;
    EXPECT_LE(widest.load(), std::max<std::size_t>(grain, 1)) << n << "/" << grain;
  }
}

TEST(ParallelFor, NestedLoopsOnOneWorkerFinish) {
  ThreadPool pool(1);
  std::atomic<int> total{0};
  parallel_for(pool, 8, 1, [&](std::size_t, std::size_t) {
    parallel_for(pool, 8, 1, [&](std::size_t, std::size_t) { ++total; });
  });
  EXPECT_EQ(total.load(), 64);
}

// With every worker busy and other work queued ahead, the caller still finishes the loop, running
// its ranges itself and nothing of the queued work.
TEST(ParallelFor, ACallerWhileItWaitsRunsOnlyItsOwnRanges) {
  ThreadPool pool(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool.post([gate] { gate.wait(); });
  std::atomic<bool> queued_ran_here{false};
  const std::thread::id caller = std::this_thread::get_id();
  pool.post([&] { queued_ran_here = std::this_thread::get_id() == caller; });
  std::vector<std::atomic<int>> hits(64);
  parallel_for(pool, hits.size(), 1, [&](std::size_t begin, std::size_t) { ++hits[begin]; });
  for (const auto& hit : hits) EXPECT_EQ(hit.load(), 1);
  release.set_value();
  pool.shutdown();
  EXPECT_FALSE(queued_ran_here.load());
}

TEST(ParallelSort, GivesTheOrderOfASingleSortAtEverySize) {
  std::mt19937_64 rng(5);
  // Sizes around the run length and the pairwise rounds, an odd number of runs included.
  for (const std::size_t n : {0ul, 1ul, 1000ul, (1ul << 16) * 2 + 1, (1ul << 16) * 5 + 17, 1ul << 20}) {
    std::vector<std::pair<std::uint64_t, std::size_t>> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = {rng() % (n / 3 + 1), i};  // repeats, made unique by position
    auto expected = values;
    std::sort(expected.begin(), expected.end());
    parallel_sort(values);
    EXPECT_EQ(values, expected) << n;
  }
  std::vector<int> descending(300000);
  for (std::size_t i = 0; i < descending.size(); ++i) descending[i] = static_cast<int>(i);
  parallel_sort(descending, std::greater<>{});
  EXPECT_TRUE(std::is_sorted(descending.begin(), descending.end(), std::greater<>{}));
}

}  // namespace
}  // namespace korvel::base
