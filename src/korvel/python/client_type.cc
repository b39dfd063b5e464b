#include "korvel/python/types.h"

namespace korvel::python {
namespace {

struct ClientObject {
  PyObject_HEAD
};

// The text-signature convention: "Name(signature)\n--\n\n" then the body. The interpreter keeps
// the whole text for `__text_signature__` and shows only the body as `__doc__`.
constexpr const char kClientDoc[] =
    "Client(uri, cache_bytes=None)\n--\n\n"
    "A handle on one korvel namespace: an object store, a writer session and an asynchronous\n"
    "runtime that drives every asynchronous storage call from synchronous Python.";

void client_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

PyType_Slot kClientSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClientDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {0, nullptr},
};

PyType_Spec kClientSpec = {
    "korvel.Client",
    sizeof(ClientObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kClientSlots,
};

}  // namespace

PyTypeObject* client_type() {
  static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kClientSpec));
  return type;
}

}  // namespace korvel::python
