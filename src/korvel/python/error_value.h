// An error on its way to Python: a built-in exception class and a message. It is built without
// the interpreter lock (deep inside storage or query work) and raised only at the boundary.
#pragma once

#include <string>

#include "korvel/python/py.h"

namespace korvel::python {

enum class ExcKind { TypeError, ValueError, RuntimeError, OverflowError, ImportError, SystemError };

struct ErrorValue {
  ExcKind kind;
  std::string message;
};

// Sets `err` as the pending Python exception. Needs the interpreter lock.
void raise(const ErrorValue& err);

// A storage failure as Python sees it.
inline ErrorValue storage_error(const std::string& display) {
  return {ExcKind::RuntimeError, "korvel storage error: " + display};
}

}  // namespace korvel::python
