// Handing Arrow data to pyarrow: the module import with the client's own ImportError, and arrays
// built in C++ passed through the Arrow C data interface, without a Python object per value.
#pragma once

#include <string>

#include "korvel/python/py.h"
#include "korvel/python/py_ref.h"

namespace arrow {
class Array;
}

namespace korvel::python {

// "<qualified type name>: <str of the exception>" of the pending exception, which is cleared: the
// "Original error" of a failed import.
std::string fetch_exception_text();

// The pyarrow module, or null with ImportError "pyarrow is required for Arrow / pandas / polars
// output. ... Original error: <type>: <message>" set.
PyRef import_pyarrow();

// A new pyarrow.Array sharing the buffers of `array`, or null with the pyarrow error set.
PyRef array_to_pyarrow(PyObject* pyarrow, const arrow::Array& array);

}  // namespace korvel::python
