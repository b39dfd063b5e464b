// cypher and acypher: one Cypher query through the pipeline, under the session lock. cypher runs
// on the calling thread; acypher returns an asyncio future at once and runs the query on the
// process-wide query pool, completing the future on its loop through call_soon_threadsafe.
#include <atomic>
#include <memory>
#include <thread>

#include "korvel/python/args.h"
#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"
#include "korvel/python/exit_gate.h"
#include "korvel/python/interruptible.h"
#include "korvel/python/py_ref.h"
#include "korvel/python/query_result.h"
#include "korvel/python/runtime_convert.h"
#include "korvel/read/read_deadline.h"

namespace korvel::python {
namespace {

ErrorValue query_error_value(const query::QueryError& e) {
  return {e.kind == query::QueryErrorClass::ValueError ? ExcKind::ValueError : ExcKind::RuntimeError, e.message};
}

// What both methods take from their arguments, converted before any work starts.
struct QueryCall {
  std::string query;
  core::RuntimeMap params;
  query::QuerySwitches switches;
};

std::optional<QueryCall> query_call(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  PyObject* slots[2];
  if (!extract_args(spec, args, kwargs, slots)) return std::nullopt;
  QueryCall call;
  auto text = arg_str(slots[0], "query");
  if (!text) return std::nullopt;
  call.query = std::move(*text);
  if (!is_absent(slots[1])) {
    PyObject* dict = arg_dict(slots[1], "params");
    if (dict == nullptr) return std::nullopt;
    auto params = py_dict_to_params(dict);
    if (!params) {
      raise(params.error());
      return std::nullopt;
    }
    call.params = std::move(*params);
  }
  // Read here, on a thread holding the interpreter lock, once per query.
  call.switches = query::QuerySwitches::from_environment();
  return call;
}

// ---- The asyncio side of acypher.

// The pool acypher queries run on: built on the first call, kept until the process ends (never
// joined: a worker may be waiting for a session lock when the interpreter exits).
base::ThreadPool& query_pool() {
  static base::ThreadPool* pool = new base::ThreadPool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

void delete_flag(PyObject* capsule) {
  delete static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, "korvel.cancel_flag"));
}

// The future's done callback: a cancelled future raises the task's cancel flag.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* flag = static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, "korvel.cancel_flag"));
  if (flag == nullptr) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  const int yes = PyObject_IsTrue(cancelled.get());
  if (yes < 0) return nullptr;
  if (yes == 1) (*flag)->store(true);
  Py_RETURN_NONE;
}

// Runs on the loop's thread: (future, setter, value) calls setter(value) unless the future was
// cancelled meanwhile.
PyObject* complete_future(PyObject*, PyObject* args) {
  PyObject *future = nullptr, *setter = nullptr, *value = nullptr;
  if (!PyArg_UnpackTuple(args, "complete", 3, 3, &future, &setter, &value)) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  const int yes = PyObject_IsTrue(cancelled.get());
  if (yes < 0) return nullptr;
  if (yes == 0) {
    PyRef done = PyRef::steal(PyObject_CallFunctionObjArgs(setter, value, nullptr));
    if (!done) return nullptr;
  }
  Py_RETURN_NONE;
}

// The future's cancel claim: raises the task's cancel flag and tells whether it was down, that is
// whether the query has not yet claimed it for its commit.
PyObject* claim_cancel(PyObject* capsule, PyObject*) {
  auto* flag = static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, "korvel.cancel_flag"));
  if (flag == nullptr) return nullptr;
  return PyBool_FromLong((*flag)->exchange(true) ? 0 : 1);
}

PyMethodDef kDoneDef = {"_acypher_done", on_future_done, METH_O, nullptr};
PyMethodDef kClaimDef = {"_acypher_cancel_claim", claim_cancel, METH_NOARGS, nullptr};
PyMethodDef kCompleteDef = {"_acypher_complete", complete_future, METH_VARARGS, nullptr};

// An attribute of a module imported on first use and kept (a new reference).
PyObject* module_attr(const char* module_name, PyObject** cache, const char* attr) {
  if (*cache == nullptr) {
    *cache = PyImport_ImportModule(module_name);
    if (*cache == nullptr) return nullptr;
  }
  return PyObject_GetAttrString(*cache, attr);
}
PyObject* g_asyncio = nullptr;
PyObject* g_contextvars = nullptr;
PyObject* g_future_module = nullptr;

// The Python objects of one acypher call. Created, used and released with the interpreter lock.
struct LoopHandles {
  PyRef loop, context, future;
};

// The pending exception as an object (a new reference); the error indicator is cleared.
PyObject* fetch_exception_object() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

// The exception object of an error value (a new reference).
PyObject* exception_of(const ErrorValue& err) {
  raise(err);
  return fetch_exception_object();
}

// Hands the outcome to the loop: a QueryResult or the error. A closed loop gets nothing, silently.
// Consumes the handles.
void deliver(std::unique_ptr<LoopHandles> handles, query::QueryResult<query::QueryOutput> outcome) {
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    std::unique_ptr<LoopHandles> h = std::move(handles);
    PyRef cancelled = PyRef::steal(PyObject_CallMethod(h->future.get(), "cancelled", nullptr));
    const int skip = cancelled ? PyObject_IsTrue(cancelled.get()) : -1;
    if (skip == 0) {
      PyRef value, setter;
      if (outcome) {
        value = PyRef::steal(make_query_result(std::move(*outcome)));
        setter = PyRef::steal(PyObject_GetAttrString(h->future.get(), value ? "set_result" : "set_exception"));
      } else {
        value = PyRef::steal(exception_of(query_error_value(outcome.error())));
        setter = PyRef::steal(PyObject_GetAttrString(h->future.get(), "set_exception"));
      }
      if (!value) {  // creating the result failed: that error is the outcome
        value = PyRef::steal(fetch_exception_object());
        setter = PyRef::steal(PyObject_GetAttrString(h->future.get(), "set_exception"));
      }
      PyRef complete = PyRef::steal(PyCFunction_New(&kCompleteDef, nullptr));
      PyRef schedule = PyRef::steal(PyObject_GetAttrString(h->loop.get(), "call_soon_threadsafe"));
      PyRef call_args = complete && setter && value ? PyRef::steal(PyTuple_Pack(4, complete.get(), h->future.get(),
                                                                                 setter.get(), value.get()))
                                                    : PyRef();
      PyRef kw = PyRef::steal(Py_BuildValue("{s:O}", "context", h->context.get()));
      PyRef done = schedule && call_args && kw ? PyRef::steal(PyObject_Call(schedule.get(), call_args.get(), kw.get()))
                                               : PyRef();
      // Scheduling fails only on a loop closed under the running query: nobody is left to tell,
      // and a traceback at interpreter exit would only alarm.
      if (!done) PyErr_Clear();
    } else if (skip < 0) {
      PyErr_Print();
    }
  }
  PyGILState_Release(gil);
}

// What an acypher task owns.
struct AcypherTask {
  std::shared_ptr<SessionHolder> session;
  read::StoreHandle store;
  std::shared_ptr<read::CacheSet> caches;
  QueryCall call;
  CancelFlag cancelled;
  std::unique_ptr<LoopHandles> handles;
};

void run_acypher_task(AcypherTask task) {
  query::QueryResult<query::QueryOutput> outcome =
      std::unexpected(query::QueryError{query::QueryErrorClass::RuntimeError, "query cancelled"});
  if (task.session->lock.lock_unless_cancelled(*task.cancelled)) {
    std::lock_guard guard(task.session->lock, std::adopt_lock);
    if (!task.cancelled->load()) {
      // Reads and the executors test the flag wherever they test the deadline.
      const read::ScopedQueryCancel scope(task.cancelled.get());
      const query::QueryTarget target{task.session->session, task.store, task.caches};
      outcome = query::run_cypher(target, task.call.query, task.call.params, task.call.switches);
    }
  }
  // The session lock is released before the interpreter lock is taken.
  deliver(std::move(task.handles), std::move(outcome));
}

}  // namespace

PyObject* client_cypher(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"query", "params"};
  static constexpr ArgSpec kSpec{"Client", "cypher", kParams, 1};
  auto call = query_call(kSpec, args, kwargs);
  if (!call) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  // The query runs on a worker while this thread waits without the interpreter lock, so Ctrl-C
  // stops it; the session and caches are held by the worker's own references.
  auto finished = run_interruptible([&, session = client->session, store = client->store, caches = client->caches] {
    std::lock_guard guard(session->lock);
    const query::QueryTarget target{session->session, store, caches};
    return query::run_cypher(target, call->query, call->params, call->switches);
  });
  if (!finished) return nullptr;
  auto& out = *finished;
  if (!out) {
    raise(query_error_value(out.error()));
    return nullptr;
  }
  return make_query_result(std::move(*out));
}

PyObject* client_acypher(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"query", "params"};
  static constexpr ArgSpec kSpec{"Client", "acypher", kParams, 1};
  auto call = query_call(kSpec, args, kwargs);
  if (!call) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;

  auto handles = std::make_unique<LoopHandles>();
  {
    PyRef get_loop = PyRef::steal(module_attr("asyncio", &g_asyncio, "get_running_loop"));
    if (!get_loop) return nullptr;
    handles->loop = PyRef::steal(PyObject_CallNoArgs(get_loop.get()));  // RuntimeError without a loop
    if (!handles->loop) return nullptr;
    PyRef copy_context = PyRef::steal(module_attr("contextvars", &g_contextvars, "copy_context"));
    if (!copy_context) return nullptr;
    handles->context = PyRef::steal(PyObject_CallNoArgs(copy_context.get()));
    if (!handles->context) return nullptr;
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    PyRef capsule = PyRef::steal(PyCapsule_New(new CancelFlag(cancelled), "korvel.cancel_flag", delete_flag));
    if (!capsule) return nullptr;
    PyRef future_type = PyRef::steal(module_attr("korvel._future", &g_future_module, "QueryFuture"));
    if (!future_type) return nullptr;
    PyRef claim = PyRef::steal(PyCFunction_New(&kClaimDef, capsule.get()));
    if (!claim) return nullptr;
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    PyRef kw = PyRef::steal(Py_BuildValue("{s:O,s:O}", "loop", handles->loop.get(), "claim", claim.get()));
    if (!no_args || !kw) return nullptr;
    handles->future = PyRef::steal(PyObject_Call(future_type.get(), no_args.get(), kw.get()));
    if (!handles->future) return nullptr;
    PyRef on_done = PyRef::steal(PyCFunction_New(&kDoneDef, capsule.get()));
    if (!on_done) return nullptr;
    PyRef added = PyRef::steal(PyObject_CallMethod(handles->future.get(), "add_done_callback", "O", on_done.get()));
    if (!added) return nullptr;
  }
  PyRef future = PyRef::borrow(handles->future.get());

  // The task keeps the session and the caches alive, not the Client object. Its guard, taken
  // here so that a queued task counts too, lets the interpreter's exit stop it and wait for it.
  auto guard = std::make_unique<ExitGuard>(cancelled.get());
  query_pool().post([task = AcypherTask{client->session, client->store, client->caches, std::move(*call),
                                        std::move(cancelled), std::move(handles)},
                     guard = std::move(guard)]() mutable {
    const CancelFlag flag = task.cancelled;  // outlives the guard that points at it
    const std::unique_ptr<ExitGuard> held = std::move(guard);
    run_acypher_task(std::move(task));  // what the task owned is gone when it returns
  });
  return future.release();
}

}  // namespace korvel::python
