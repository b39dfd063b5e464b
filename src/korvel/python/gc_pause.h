// Holds Python's cyclic collector off while one answer's objects are made.
#pragma once

#include "korvel/python/py.h"

namespace korvel::python {

// An answer of a thousand edges or rows makes a few thousand dicts, and each 700 of them would
// start a young-generation pass over objects that cannot be garbage yet. The collector's state is
// put back on every way out, a C++ exception included. No caller code runs while it is held (only
// built-in constructors such as datetime's), so nothing else sees the pause. A collector the
// program had switched off stays off.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace korvel::python
