// Accessors of the module's classes: each builds its heap type on first use and caches it for
// the life of the process. Called with the interpreter lock held.
#pragma once

#include "korvel/python/py.h"

namespace korvel::python {

PyTypeObject* client_type();
PyTypeObject* query_result_type();

// The conversion error raised when `obj` is not an instance of `expected` (or a subclass).
void raise_wrong_self(PyObject* obj, PyTypeObject* expected);

}  // namespace korvel::python
