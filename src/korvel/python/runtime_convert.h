// Query parameters from Python into runtime values, and runtime values (result cells, rows)
// back into Python objects. Both run on the calling thread with the interpreter lock held.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/python/py_ref.h"
#include "korvel/python/value_convert.h"

namespace korvel::python {

// One parameter value. Refuses, with ValueError, anything but None, bool, int, float, str,
// bytes, timezone-aware datetime (taken as its UTC instant), date, list and dict; an integer
// outside the signed 64-bit range; nesting deeper than the stored-value budget; and lists or
// dicts that contain themselves.
Converted<core::RuntimeValue> py_to_runtime_value(PyObject* obj);
// The `params` dict of a query (the caller has checked it is a dict).
Converted<core::RuntimeMap> py_dict_to_params(PyObject* dict);

// A new reference, or null with a Python exception set.
PyObject* runtime_value_to_py(const core::RuntimeValue& value);
// The Python texts of `columns`, appended to `names`: made once and shared by the rows of a result.
// False, with a Python error set, when one cannot be made.
bool column_names_to_py(std::span<const std::string> columns, std::vector<PyRef>& names);
// {column: value} in the order of `columns`, keyed by `names` (column_names_to_py's); a column the
// row does not bind gives None.
PyObject* row_to_py_dict(const core::Row& row, std::span<const std::string> columns, std::span<const PyRef> names);
// The same for a lone row, its names made for it.
PyObject* row_to_py_dict(const core::Row& row, std::span<const std::string> columns);

}  // namespace korvel::python
