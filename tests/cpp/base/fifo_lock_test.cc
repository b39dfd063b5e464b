/*
 * Checks with real threads that a mutex is granted in arrival order, can be given up while waiting
 * and excludes other threads. Where order matters, a test holds the lock, starts a thread and
 * polls contenders(), which counts the holder as well as the waiters, before it goes on. That
 * makes the result independent of how threads are scheduled.
 */
#include "korvel/base/fifo_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::base {
namespace {

TEST(FifoMutex, GrantsTheLockInArrivalOrder) {
  FifoMutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  std::unique_lock held(mu);
  // The main thread already holds the lock, so once thread i has queued there are i + 2
  // contenders: 2 after the first, 7 after the sixth.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard guard(mu);
      order.push_back(i);
    });
    // Start the next contender only once this one has its ticket.
    while (mu.contenders() != static_cast<std::size_t>(i + 2)) std::this_thread::yield();
  }
  held.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mu.contenders(), 0u);
}

TEST(FifoMutex, ACancelledWaiterGivesUpItsTurn) {
  FifoMutex mu;
  std::unique_lock held(mu);
  std::atomic<bool> cancel{false};
  std::atomic<int> got{0};
  std::thread cancelled([&] {
    if (mu.lock_unless_cancelled(cancel)) got = 1;
  });
  while (mu.contenders() != 2) std::this_thread::yield();
  std::thread next([&] {
    std::lock_guard guard(mu);
    if (got == 0) got = 2;
  });
  while (mu.contenders() != 3) std::this_thread::yield();
  cancel = true;
  // The lock is still held here, so this join returns only if cancelling ends the wait by itself.
  cancelled.join();
  EXPECT_EQ(mu.contenders(), 2u);
  held.unlock();  // the abandoned turn is passed over
  next.join();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(mu.contenders(), 0u);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
  // Not cancelled: it waits its turn like lock().
  std::atomic<bool> never{false};
  ASSERT_TRUE(mu.lock_unless_cancelled(never));
  mu.unlock();
}

TEST(FifoMutex, TryLockFailsWhileHeldOrAwaited) {
  FifoMutex mu;
  ASSERT_TRUE(mu.try_lock());
  // Called by the thread that already holds the lock: it must return false, not block.
  EXPECT_FALSE(mu.try_lock());
  std::thread waiter([&] { std::lock_guard guard(mu); });
  while (mu.contenders() != 2) std::this_thread::yield();
  mu.unlock();
  waiter.join();
  std::unique_lock lock(mu, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST(FifoMutex, ExcludesUnderContention) {
  FifoMutex mu;
  // A plain long, so only the mutex keeps increments from being lost; 4 threads of 2000 rounds
  // must give 8000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard guard(mu);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace korvel::base
