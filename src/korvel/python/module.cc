// The extension module `_lib`: registers the classes and the version, nothing else at import time.
#include "korvel/python/py_ref.h"
#include "korvel/python/types.h"

namespace korvel::python {
namespace {

constexpr const char kVersion[] = "2.0.1";

constexpr const char kModuleDoc[] =
    "The korvel extension module: it surfaces every public name of the extension.\n"
    "The wrapper package at python/korvel/__init__ re-exports them as korvel.<name>.";

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    kModuleDoc,
    0,        // no per-module state
    nullptr,  // no module functions
    nullptr, nullptr, nullptr, nullptr,
};

// Filled once by the first successful initialisation, never emptied.
PyObject* g_module = nullptr;

// Appends `name` to the module's `__all__` and sets the attribute; consumes `value`.
bool add_public(PyObject* module, const char* name, PyObject* value) {
  // Ownership is taken before anything can fail, so every early return still releases `value`. A
  // null `value` comes from a call that failed, whose exception is left pending.
  PyRef owned = PyRef::steal(value);
  if (!owned) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // The first name added finds no `__all__`: that AttributeError is cleared and an empty list is
    // attached. Any other error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    PyRef found = PyRef::steal(PyType_GetName(Py_TYPE(all.get())));
    if (found) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'PyList'", found.get());
    return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

// Returns a new reference despite the name, because add_public consumes one and the type's static
// pointer must keep its own. Null passes through for add_public to turn into a failure.
PyObject* borrowed_type(PyTypeObject* type) {
  if (type == nullptr) return nullptr;
  PyObject* o = reinterpret_cast<PyObject*>(type);
  Py_INCREF(o);
  return o;
}

}  // namespace
}  // namespace korvel::python

PyMODINIT_FUNC PyInit__lib() {
  using namespace korvel::python;
  if (g_module != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "korvel._lib, built for CPython 3.8 or older, may only be initialised once per "
                    "interpreter process");
    return nullptr;
  }
  PyRef module = PyRef::steal(PyModule_Create2(&kModuleDef, PYTHON_ABI_VERSION));
  if (!module) return nullptr;
  if (!add_public(module.get(), "Client", borrowed_type(client_type())) ||
      !add_public(module.get(), "QueryResult", borrowed_type(query_result_type())) ||
      !add_public(module.get(), "__version__", PyUnicode_FromString(kVersion))) {
    return nullptr;
  }
  // Set only after the names are in place, so an import that failed earlier leaves g_module null
  // and a later one may try again.
  g_module = module.get();
  // Two references are needed: this one is kept by g_module for good, the other goes to the
  // importer through release().
  Py_INCREF(g_module);
  return module.release();
}
