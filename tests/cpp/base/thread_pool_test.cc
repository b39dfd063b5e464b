#include "korvel/base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace korvel::base {
namespace {

TEST(ThreadPool, RunsTasksConcurrentlyAndReturnsTheirResults) {
  ThreadPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  std::vector<std::future<int>> futures;
  for (int i = 0; i < 200; ++i) futures.push_back(pool.submit([i] { return i * i; }));
  long sum = 0;
  for (auto& f : futures) sum += f.get();
  EXPECT_EQ(sum, 2646700);  // sum of squares 0..199

  // Four tasks that only finish once all four have started prove four workers run at once.
  std::atomic<int> started{0};
  std::vector<std::future<void>> barrier;
  for (int i = 0; i < 4; ++i)
    barrier.push_back(pool.submit([&] {
      ++started;
      while (started.load() < 4) std::this_thread::yield();
    }));
  for (auto& f : barrier) f.get();
}

TEST(ThreadPool, TasksMayWaitOnTasksTheySubmitEvenWithOneWorker) {
  ThreadPool pool(1);
  // Two levels of nesting on a single worker: each waiting task runs its children itself.
  auto outer = pool.submit([&pool] {
    std::vector<std::future<int>> children;
    for (int i = 1; i <= 3; ++i)
      children.push_back(pool.submit([&pool, i] {
        auto grandchild = pool.submit([i] { return 10 * i; });
        pool.wait(grandchild);
        return grandchild.get() + i;
      }));
    int total = 0;
    for (auto& c : children) {
      pool.wait(c);
      total += c.get();
    }
    return total;
  });
  pool.wait(outer);
  EXPECT_EQ(outer.get(), 66);
}

TEST(ThreadPool, ShutdownRunsEveryQueuedTaskAndLaterPostsRunInline) {
  std::atomic<int> ran{0};
  auto pool = std::make_unique<ThreadPool>(2);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  for (int i = 0; i < 2; ++i) pool->post([opened] { opened.wait(); });  // keep both workers busy
  for (int i = 0; i < 100; ++i) pool->post([&ran] { ++ran; });
  gate.set_value();
  pool->shutdown();
  EXPECT_EQ(ran.load(), 100);

  const auto caller = std::this_thread::get_id();
  auto late = pool->submit([] { return std::this_thread::get_id(); });
  EXPECT_EQ(late.get(), caller);
  pool.reset();  // a second shutdown through the destructor is harmless
}

TEST(ThreadPool, ShutdownWhileOtherThreadsPostLosesNothing) {
  // Posters make the pool grow while shutdown stops and joins it: every task still runs once,
  // on a worker or, once the pool has stopped, on its poster.
  std::atomic<int> ran{0};
  ThreadPool pool(8);
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) pool.post([&ran] { ++ran; });
    });
  while (ran.load() < 100) std::this_thread::yield();
  pool.shutdown();
  for (std::thread& t : posters) t.join();
  EXPECT_EQ(ran.load(), 2000);
}

TEST(ThreadPool, ZeroThreadsStillGivesOneWorker) {
  ThreadPool pool(0);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

}  // namespace
}  // namespace korvel::base
