// Private module-level functions that exercise the value conversions from Python.
#pragma once

#include "korvel/python/py.h"

namespace korvel::python {

PyMethodDef* conversion_probe_methods();

}  // namespace korvel::python
