#include "korvel/python/types.h"

namespace korvel::python {
namespace {

struct QueryResultObject {
  PyObject_HEAD
};

constexpr const char kQueryResultDoc[] =
    "The result of a Cypher query: wraps the result rows and exposes them to Python as a list of\n"
    "dicts and as Arrow, pandas and polars tables.";

// Results are made only by the query methods of Client.
PyObject* query_result_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QueryResult");
  return nullptr;
}

void query_result_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

PyType_Slot kQueryResultSlots[] = {
    {Py_tp_doc, const_cast<char*>(kQueryResultDoc)},
    {Py_tp_new, reinterpret_cast<void*>(query_result_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_result_dealloc)},
    {0, nullptr},
};

PyType_Spec kQueryResultSpec = {
    "korvel.QueryResult",
    sizeof(QueryResultObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kQueryResultSlots,
};

}  // namespace

PyTypeObject* query_result_type() {
  static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kQueryResultSpec));
  return type;
}

void raise_wrong_self(PyObject* obj, PyTypeObject* expected) {
  PyObject* found = PyType_GetName(Py_TYPE(obj));
  PyObject* name = PyType_GetName(expected);
  if (found && name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%U'", found, name);
  Py_XDECREF(found);
  Py_XDECREF(name);
}

}  // namespace korvel::python
