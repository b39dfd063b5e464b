/*
 * Grants the lock in order of arrival by handing out numbered tickets. A caller owns the lock
 * while now_serving_ equals its ticket; mu_ guards only the counters and abandoned_, and is not
 * held for as long as the lock is.
 */
#include "korvel/base/fifo_lock.h"

#include <chrono>

namespace korvel::base {

void FifoMutex::lock() {
  std::unique_lock guard(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(guard, [&] { return now_serving_ == ticket; });
}

bool FifoMutex::lock_unless_cancelled(const std::atomic<bool>& cancelled) {
  std::unique_lock guard(mu_);
  const std::uint64_t ticket = next_ticket_++;
  while (now_serving_ != ticket) {
    if (cancelled.load(std::memory_order_relaxed)) {
      // The number is already handed out, so unlock() must know to skip it or later tickets would
      // wait forever.
      abandoned_.insert(ticket);
      return false;
    }
    cv_.wait_for(guard, std::chrono::milliseconds(5));
  }
  return true;
}

void FifoMutex::unlock() {
  {
    std::lock_guard guard(mu_);
    // If ticket 3 unlocks while 4 and 5 are abandoned, 6 is served next.
    ++now_serving_;
    while (abandoned_.erase(now_serving_) != 0) ++now_serving_;
  }
  // Every waiter checks its own ticket; only the next one in line proceeds.
  cv_.notify_all();
}

bool FifoMutex::try_lock() {
  std::lock_guard guard(mu_);
  if (next_ticket_ != now_serving_) return false;
  ++next_ticket_;
  return true;
}

std::size_t FifoMutex::contenders() const {
  std::lock_guard guard(mu_);
  return static_cast<std::size_t>(next_ticket_ - now_serving_) - abandoned_.size();
}

}  // namespace korvel::base
