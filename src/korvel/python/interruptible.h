// A synchronous call whose engine work Ctrl-C can stop. The work runs on a worker thread with a
// cancel flag installed; the calling thread gives up the interpreter lock and wakes every few
// milliseconds to let Python run its signal handlers. When a handler raises (KeyboardInterrupt),
// the flag goes up, the work stops at its next check (a write query then commits nothing) and
// the exception is what the call returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "korvel/python/py.h"
#include "korvel/read/read_deadline.h"

namespace korvel::python {

// Runs `work` on a worker thread with `cancelled` installed as the query's cancel flag and returns
// once it is done: true when `interrupted` (called with the interpreter lock, true with an
// exception set) stopped it. An interrupt after a write query claimed its commit stops nothing: the
// exception is put back as a pending interrupt, raised once the call has returned.
bool run_on_call_worker(const std::function<void()>& work, std::atomic<bool>& cancelled,
                        const std::function<bool()>& interrupted);

// Starts the worker of synchronous calls ahead of the first one, and gives its heap room for a
// first query (a client open calls it: the worker warms up while the open reads the store). Call
// with the interpreter lock held.
void prepare_call_worker();

// The work's result, or nothing with the handler's exception set when a signal handler raised.
template <class Work>
auto run_interruptible(Work&& work) -> std::optional<decltype(work())> {
  std::optional<decltype(work())> result;
  std::atomic<bool> cancelled{false};
  if (run_on_call_worker([&] { result.emplace(work()); }, cancelled, [] { return PyErr_CheckSignals() != 0; }))
    return std::nullopt;
  return result;
}

}  // namespace korvel::python
