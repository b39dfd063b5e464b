#include "korvel/python/interruptible.h"

#include <pthread.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "korvel/base/thread_heap.h"
#include "korvel/base/thread_pool.h"
#include "korvel/exec/consumed_rows.h"
#include "korvel/python/exit_gate.h"

namespace korvel::python {
namespace {

// Workers of synchronous calls, apart from the acypher pool so that queued asynchronous queries
// never hold a synchronous one back. Kept until the process ends, like that pool. Both are set and
// read with the interpreter lock held, as every synchronous call and every client open starts.
base::ThreadPool* g_call_pool = nullptr;
bool g_call_worker_prepared = false;

// A child made by fork has none of the parent's threads: it leaves the parent's pool as it is (its
// queue and lock may be in any state) and starts one of its own on first use.
void forget_call_pool() {
  g_call_pool = nullptr;
  g_call_worker_prepared = false;
}

base::ThreadPool& call_pool() {
  if (g_call_pool == nullptr) {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_call_pool) == 0;
    (void)registered;
    g_call_pool = new base::ThreadPool(std::max(4u, std::thread::hardware_concurrency()));
  }
  return *g_call_pool;
}

// What the worker's heap is given ahead of the first call: about what a first query expanding a
// node of a thousand edges allocates.
constexpr std::size_t kCallWorkerHeap = std::size_t{2} << 20;

// How often the waiting thread looks for signals: well inside the time a person notices.
constexpr std::chrono::milliseconds kSignalPoll{10};

struct Handoff {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool out_of_memory = false;  // an allocation failed where no layer below turned it into an error
};

// The exception of a call whose work ran out of memory outside every guard of the engine.
constexpr const char* kCallOutOfMemory = "korvel: out of memory (an allocation or a thread failed during the call)";

}  // namespace

void prepare_call_worker() {
  if (g_call_worker_prepared) return;
  g_call_worker_prepared = true;
  call_pool().post([] { base::reserve_thread_heap(kCallWorkerHeap); });
}

bool run_on_call_worker(const std::function<void()>& work, std::atomic<bool>& cancelled,
                        const std::function<bool()>& interrupted) {
  auto handoff = std::make_shared<Handoff>();
  // The calling thread waits for the work, but a daemon thread may be waiting here when the
  // interpreter exits. Python stops daemon threads at exit, so the exit hook stops the call as
  // Ctrl-C would and waits for the work to end: `work` never outlives what it refers to, and a
  // long query in a daemon thread does not hold the exit up.
  auto guard = std::make_unique<ExitGuard>(&cancelled);
  call_pool().post([&work, &cancelled, handoff, guard = std::move(guard)]() mutable {
    // The rows the query consumed on the way are freed after the caller has the answer.
    exec::ConsumedRows leftovers;
    bool failed = false;
    {
      const std::unique_ptr<ExitGuard> held = std::move(guard);
      const read::ScopedQueryCancel scope(&cancelled);
      const exec::ScopedConsumedRows keep(leftovers);
      // The last line of defence: an exception leaving a pool task would end the process.
      try {
        work();
      } catch (const std::bad_alloc&) {
        failed = true;
      } catch (const std::length_error&) {
        failed = true;
      } catch (const std::system_error&) {  // a thread the work could not start
        failed = true;
      }
    }
    std::lock_guard lock(handoff->mutex);
    handoff->out_of_memory = failed;
    handoff->done = true;
    handoff->done_cv.notify_all();
  });
  // `work` and `cancelled` live on this frame, so this thread waits for the worker whatever happens.
  bool seen = false;     // a handler has raised
  bool stopped = false;  // ... and the work had not claimed its commit
  for (;;) {
    bool finished = false;
    Py_BEGIN_ALLOW_THREADS
    {
      std::unique_lock lock(handoff->mutex);
      finished = handoff->done_cv.wait_for(lock, kSignalPoll, [&] { return handoff->done; });
    }
    // Stopped by the exit rather than by a handler: nothing is left to report to, so the thread
    // stays parked without the interpreter lock until the process ends.
    if (finished && !seen && cancelled.load() && exit_has_begun()) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    Py_END_ALLOW_THREADS
    if (finished && handoff->out_of_memory) {
      if (!stopped) PyErr_SetString(PyExc_MemoryError, kCallOutOfMemory);
      return true;
    }
    if (finished) return stopped;
    if (!seen && interrupted()) {
      seen = true;
      stopped = !cancelled.exchange(true);
      if (!stopped) {  // the commit is under way: the call returns its result, then the interrupt
        PyErr_Clear();
        PyErr_SetInterrupt();
      }
    }
  }
}

}  // namespace korvel::python
