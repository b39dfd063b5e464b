// A mutex that grants the lock in the order it was asked for (a ticket lock), so a steady stream
// of callers cannot starve one of them. Meets the Lockable requirements: use it with
// std::unique_lock, std::lock_guard or std::scoped_lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace korvel::base {

class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock();
  void unlock();
  // Waits for the lock like lock(), but gives up its turn once `cancelled` is set: false then, and
  // the lock passes over the abandoned turn. The flag is polled while waiting.
  bool lock_unless_cancelled(const std::atomic<bool>& cancelled);
  // Takes the lock only when nobody holds it or waits for it.
  bool try_lock();

  // Callers that hold or wait for the lock right now (for diagnostics and tests).
  std::size_t contenders() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
  std::set<std::uint64_t> abandoned_;  // turns whose waiters gave up, skipped when they come
};

}  // namespace korvel::base
