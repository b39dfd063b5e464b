// Query parameters from Python into runtime values, and runtime values (result cells, rows)
// back into Python objects. Both run on the calling thread with the interpreter lock held.
#pragma once

#include <span>
#include <string>

#include "korvel/core/runtime_value.h"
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
// {column: value} in the order of `columns`; a column the row does not bind gives None.
PyObject* row_to_py_dict(const core::Row& row, std::span<const std::string> columns);
// The same with the columns' names already made, one per column (the rows of one result share
// them).
PyObject* row_to_py_dict(const core::Row& row, std::span<const std::string> columns, std::span<PyObject* const> names);

}  // namespace korvel::python
