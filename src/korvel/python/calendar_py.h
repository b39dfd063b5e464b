// Dates and instants as Python's datetime objects. The module's C interface is not part of the
// stable ABI, so these go through the datetime module's classes.
#pragma once

#include <cstdint>
#include <optional>

#include "korvel/python/py.h"

namespace korvel::python {

// datetime.date for days since 1970-01-01; ValueError outside years 1 to 9999.
PyObject* date_to_py(std::int64_t days);
// datetime.datetime in UTC for microseconds since 1970-01-01T00:00:00 UTC; ValueError outside
// years 1 to 9999.
PyObject* datetime_to_py(std::int64_t micros);

// The datetime classes, imported on first use (borrowed references; null with an error set).
PyObject* datetime_class(const char* name);

}  // namespace korvel::python
