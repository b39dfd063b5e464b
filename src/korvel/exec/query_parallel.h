// Loops of a query fanned out on the compute pool: the pool's workers hold no query of their own,
// so each range runs under the calling query's limits (deadline, row cap, general-only) and cancel
// flag, as the query's own thread would.
#pragma once

#include <atomic>
#include <cstddef>

#include "korvel/base/parallel_for.h"
#include "korvel/exec/query_limits.h"
#include "korvel/read/read_deadline.h"

namespace korvel::exec {

// base::parallel_for with the calling thread's query limits and cancel flag installed in every range.
template <class Fn>
void query_parallel_for(std::size_t n, std::size_t grain, Fn&& fn) {
  const QueryLimits limits = current_query_limits();
  const std::atomic<bool>* cancel = read::current_query_cancel();
  base::parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
    const ScopedQueryLimits scoped(limits);
    const read::ScopedQueryCancel cancelled(cancel);
    fn(begin, end);
  });
}

}  // namespace korvel::exec
