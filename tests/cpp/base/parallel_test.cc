#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <new>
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

// Inside a ScopedComputePool the loops, and the loops their ranges start, fan out on the pool it
// names: with every worker of the usual pool asleep (as readers waiting for a build sleep on its
// lock), the build's ranges still run on other threads than the caller's.
TEST(ParallelFor, AScopedPoolTakesTheLoopsAndTheLoopsOfTheirRanges) {
  ThreadPool asleep(2);
  ThreadPool builders(2);
  std::promise<void> wake;
  std::shared_future<void> gate = wake.get_future().share();
  for (int i = 0; i < 2; ++i) asleep.post([gate] { gate.wait(); });
  const ScopedComputePool outer(asleep);
  EXPECT_EQ(&compute_pool(), &asleep);
  std::atomic<bool> other_thread{false};
  std::atomic<bool> nested_on_builders{true};
  const std::thread::id caller = std::this_thread::get_id();
  {
    const ScopedComputePool on_builders(builders);
    parallel_for(64, 1, [&](std::size_t, std::size_t) {
      if (&compute_pool() != &builders) nested_on_builders = false;
      if (std::this_thread::get_id() != caller) other_thread = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  EXPECT_TRUE(other_thread.load());
  EXPECT_TRUE(nested_on_builders.load());
  EXPECT_EQ(&compute_pool(), &asleep);
  wake.set_value();
  asleep.shutdown();
}

// A range that throws, on a worker or on the caller, hands its exception to the caller once every
// range has finished or been skipped; the lowest failed range's exception wins, and no range at or
// below it is skipped. The pool keeps working afterwards.
TEST(ParallelFor, AnExceptionInARangeReachesTheCallerAndThePoolStillWorks) {
  ThreadPool pool(3);
  struct Failure {
    std::size_t at;
  };
  for (const std::size_t failing : {0ul, 5ul, 63ul}) {
    std::vector<std::atomic<int>> hits(64);
    std::atomic<int> running{0};
    std::atomic<bool> outlived{false};
    try {
      parallel_for(pool, hits.size(), 1, [&](std::size_t begin, std::size_t) {
        ++running;
        ++hits[begin];
        // Slow ranges, so that workers hold some while the failure happens.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running;
        if (begin == failing || begin == failing + 7) throw Failure{begin};
      });
      ADD_FAILURE() << "no exception for range " << failing;
    } catch (const Failure& failure) {
      outlived = running.load() != 0;
      EXPECT_EQ(failure.at, failing);
    }
    EXPECT_FALSE(outlived.load()) << "a range was still running when the caller got the exception";
    for (std::size_t i = 0; i <= failing; ++i) EXPECT_EQ(hits[i].load(), 1) << failing << " at " << i;
  }
  // std::bad_alloc, the case that matters: a part that runs out of memory.
  EXPECT_THROW(parallel_for(pool, 100, 1,
                            [&](std::size_t begin, std::size_t) {
                              if (begin % 10 == 3) throw std::bad_alloc();
                            }),
               std::bad_alloc);
  // The small-loop road (one range, run by the caller) throws as it is.
  EXPECT_THROW(parallel_for(pool, 3, 8, [](std::size_t, std::size_t) { throw std::bad_alloc(); }), std::bad_alloc);
  std::vector<std::atomic<int>> hits(1000);
  parallel_for(pool, hits.size(), 3, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ++hits[i];
  });
  for (const auto& hit : hits) EXPECT_EQ(hit.load(), 1);
}

// A part of a parallel sort that throws (here the comparison) reaches the caller as well.
TEST(ParallelSort, AnExceptionInAPartReachesTheCaller) {
  std::vector<int> values(1 << 18);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(values.size() - i);
  std::atomic<int> comparisons{0};
  EXPECT_THROW(parallel_sort(values,
                             [&](int a, int b) {
                               if (++comparisons == 100'000) throw std::bad_alloc();
                               return a < b;
                             }),
               std::bad_alloc);
  parallel_sort(values);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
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
