// CPU-bound fan-out: one process-wide pool sized to the machine, and a loop over index ranges
// that runs on it. The caller takes part in the work while it waits, so a loop started from a
// pool task cannot starve the pool.
#pragma once

#include <algorithm>
#include <cstddef>
#include <future>
#include <vector>

#include "korvel/base/thread_pool.h"

namespace korvel::base {

// The pool for encoding and conversion work: one worker per hardware thread, started on first
// use and kept for the life of the process. Separate from each client's I/O pool, whose workers
// block on the store.
ThreadPool& compute_pool();

// Calls fn(begin, end) for consecutive ranges covering [0, n), each at most `grain` long (at
// least 1), on `pool` and on the calling thread; returns once every range is done. Ranges run in
// no particular order, so fn must only touch what its range owns.
template <class Fn>
void parallel_for(ThreadPool& pool, std::size_t n, std::size_t grain, Fn&& fn) {
  grain = std::max<std::size_t>(grain, 1);
  if (n <= grain) {
    if (n > 0) fn(std::size_t{0}, n);
    return;
  }
  std::vector<std::future<void>> parts;
  parts.reserve((n + grain - 1) / grain);
  // The first range stays with the caller, which then helps with the rest.
  for (std::size_t begin = grain; begin < n; begin += grain) {
    const std::size_t end = std::min(n, begin + grain);
    parts.push_back(pool.submit([&fn, begin, end] { fn(begin, end); }));
  }
  fn(std::size_t{0}, grain);
  for (auto& part : parts) pool.wait(part);
}

template <class Fn>
void parallel_for(std::size_t n, std::size_t grain, Fn&& fn) {
  parallel_for(compute_pool(), n, grain, std::forward<Fn>(fn));
}

}  // namespace korvel::base
