// Work that runs on korvel's own threads and outlives the Python call that started it (acypher
// queries, the engine side of synchronous calls) must be over before the interpreter finalises:
// a worker that takes the interpreter lock, or drops a Python reference, while the interpreter
// tears itself down crashes the process. Each such task holds an ExitGuard from the moment it is
// queued until it has released everything it owns. An exit hook, registered with `atexit` on
// first use, runs before finalisation starts: it stops the tasks that may be stopped and waits,
// with the interpreter lock released, until every guarded task has ended.
#pragma once

#include <atomic>

namespace korvel::python {

class ExitGuard {
 public:
  // Call with the interpreter lock held. `stop`, when given, is raised by the exit hook (at once
  // when the hook is already waiting); it must outlive the guard.
  explicit ExitGuard(std::atomic<bool>* stop);
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::atomic<bool>* stop_;
};

// Whether the exit hook has run: the interpreter is on its way out, and a daemon thread whose call
// the hook stopped should stay parked, as Python leaves its daemon threads, instead of raising.
bool exit_has_begun();

}  // namespace korvel::python
