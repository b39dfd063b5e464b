#include "korvel/python/exit_gate.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "korvel/python/py.h"
#include "korvel/python/py_ref.h"

namespace korvel::python {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
  std::unordered_multiset<std::atomic<bool>*> stops;  // of the running tasks that may be stopped
  bool exiting = false;                               // the exit hook is waiting
  std::atomic<bool> began{false};                     // the exit hook has run, once and for good
};

// Never destroyed: workers may still pass through it while static destructors run.
Gate& gate() {
  static Gate* g = new Gate;
  return *g;
}

PyObject* on_exit(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mu);
    g.exiting = true;
    g.began.store(true);
    for (std::atomic<bool>* stop : g.stops) stop->store(true);
  }
  // The tasks still delivering need the interpreter lock to finish; the gate's mutex is never
  // held while waiting for the interpreter lock.
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock lock(g.mu);
    g.idle.wait(lock, [&] { return g.running == 0; });
    // Python code run after the hook (another atexit callback) may still start queries; they
    // are ordinary tasks again.
    g.exiting = false;
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef kExitDef = {"_korvel_exit", on_exit, METH_NOARGS, nullptr};

// Registers the exit hook once; called with the interpreter lock, which serialises the check. A
// failure leaves the hook unregistered and is retried by the next guard.
void install_exit_hook() {
  static bool installed = false;
  if (installed) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);  // a caller's pending error survives the registration
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef hook = PyRef::steal(PyCFunction_New(&kExitDef, nullptr));
  PyRef done = atexit && hook ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : PyRef();
  installed = static_cast<bool>(done);
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

}  // namespace

bool exit_has_begun() { return gate().began.load(); }

ExitGuard::ExitGuard(std::atomic<bool>* stop) : stop_(stop) {
  install_exit_hook();
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  ++g.running;
  if (stop_ == nullptr) return;
  g.stops.insert(stop_);
  if (g.exiting) stop_->store(true);
}

ExitGuard::~ExitGuard() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (stop_ != nullptr) g.stops.erase(g.stops.find(stop_));
  if (--g.running == 0) g.idle.notify_all();
}

}  // namespace korvel::python
