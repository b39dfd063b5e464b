// CPU-bound fan-out: one process-wide pool sized to the machine, and a loop over index ranges
// that runs on it. The caller works through the ranges too, so a loop started from a pool task
// cannot starve the pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "korvel/base/thread_pool.h"

namespace korvel::base {

// The pool for encoding and conversion work: one worker per hardware thread, started on first
// use and kept for the life of the process. Separate from each client's I/O pool, whose workers
// block on the store. Within a ScopedComputePool, the pool that scope names instead.
ThreadPool& compute_pool();

// A second pool of the same size for the builds that other work waits for under a lock (an
// edge type's adjacency, a label's columns, a table's decoded groups). The waiters are often
// compute-pool workers themselves, asleep on the lock: a build fanned out on the compute pool
// would then find no worker free and run on its one thread.
ThreadPool& build_pool();

// Sends the calling thread's loops, and the loops of the ranges they fan out, to `pool` for its
// lifetime; restores the enclosing choice afterwards.
class ScopedComputePool {
 public:
  explicit ScopedComputePool(ThreadPool& pool);
  ~ScopedComputePool();
  ScopedComputePool(const ScopedComputePool&) = delete;
  ScopedComputePool& operator=(const ScopedComputePool&) = delete;

 private:
  ThreadPool* previous_;
};

// Calls fn(begin, end) for consecutive ranges covering [0, n), each at most `grain` long (at
// least 1), on `pool` and on the calling thread; returns once every range is done. Ranges run in
// no particular order, so fn must only touch what its range owns.
//
// The ranges are claimed one at a time by the caller and by helpers posted to the pool. While it
// waits, the caller runs ranges of this loop only, never other queued work: a loop on the path of
// a load would otherwise stall behind a long task of work running beside it.
//
// An exception thrown by fn, on any thread, reaches the caller: once a range fails, the ranges
// after it that have not started are skipped, and when every range has finished or been skipped
// the caller rethrows the exception of the lowest failed range, the one a plain loop over the
// ranges in order would have thrown. (A std::bad_alloc on a pool worker thus becomes the error of
// the query that started the loop, instead of ending the process.)
template <class Fn>
void parallel_for(ThreadPool& pool, std::size_t n, std::size_t grain, Fn&& fn) {
  grain = std::max<std::size_t>(grain, 1);
  if (n <= grain) {
    if (n > 0) fn(std::size_t{0}, n);
    return;
  }
  const std::size_t ranges = (n + grain - 1) / grain;
  struct Claims {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    // The lowest range that threw (`ranges` while none has) and its exception.
    std::atomic<std::size_t> failed_at;
    std::mutex failure_mu;
    std::exception_ptr failure;
  };
  // Shared with the helpers: one that starts after the last range was claimed finds none left
  // and touches nothing else, however long after the loop returned.
  const auto claims = std::make_shared<Claims>();
  claims->failed_at.store(ranges);
  auto work = [claims, &fn, n, grain, ranges, on = &pool] {
    // Loops that the ranges start run on the same pool.
    const ScopedComputePool same_pool(*on);
    for (std::size_t r; (r = claims->next.fetch_add(1)) < ranges;) {
      if (r < claims->failed_at.load()) {
        try {
          fn(r * grain, std::min(n, r * grain + grain));
        } catch (...) {
          const std::lock_guard lock(claims->failure_mu);
          if (r < claims->failed_at.load()) {
            claims->failure = std::current_exception();
            claims->failed_at.store(r);
          }
        }
      }
      if (claims->done.fetch_add(1) + 1 == ranges) claims->done.notify_all();
    }
  };
  // Helpers only share the work: when one cannot be posted, the caller runs its ranges.
  const std::size_t helpers = std::min(ranges - 1, pool.size());
  try {
    for (std::size_t h = 0; h < helpers; ++h) pool.post(work);
  } catch (...) {
  }
  work();
  for (std::size_t done; (done = claims->done.load()) != ranges;) claims->done.wait(done);
  if (claims->failure) std::rethrow_exception(claims->failure);
}

template <class Fn>
void parallel_for(std::size_t n, std::size_t grain, Fn&& fn) {
  parallel_for(compute_pool(), n, grain, std::forward<Fn>(fn));
}

}  // namespace korvel::base
