// An error on its way to Python: a built-in exception class and a message. It is built without
// the interpreter lock (deep inside storage or query work) and raised only at the boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvel/python/py.h"

namespace korvel::python {

enum class ExcKind { TypeError, ValueError, RuntimeError, OverflowError, ImportError, SystemError };

struct ErrorValue {
  ExcKind kind;
  std::string message;
};

// Sets `err` as the pending Python exception. Needs the interpreter lock.
void raise(const ErrorValue& err);

// Names (labels, edge types, property names, map keys) and paths never hold a NUL byte: ValueError
// "<what> must not contain a NUL byte" for a text that does, none otherwise.
std::optional<ErrorValue> nul_byte_error(std::string_view text, std::string_view what);

// A storage failure as Python sees it.
inline ErrorValue storage_error(const std::string& display) {
  return {ExcKind::RuntimeError, "korvel storage error: " + display};
}

}  // namespace korvel::python
