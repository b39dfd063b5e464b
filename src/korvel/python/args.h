// Argument extraction for the Client methods, with the interpreter's own call-error wording.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/python/py.h"

namespace korvel::python {

// One method's parameters: all positional-or-keyword, the first `required` of them mandatory.
struct ArgSpec {
  std::string_view class_name;
  std::string_view method_name;
  std::span<const std::string_view> params;
  std::size_t required;
};

// Fills `slots` (one per parameter, borrowed references, nullptr when absent) from a positional
// tuple and an optional keyword dict. Returns false with TypeError set on a call error.
bool extract_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);

// A parameter given as None counts as absent where its default is None.
inline bool is_absent(PyObject* slot) { return slot == nullptr || slot == Py_None; }

// Conversions shared by every method. Each returns nullopt with a Python exception set; a type
// mismatch raises TypeError "argument '<name>': <found> is not <expected>".
std::optional<std::string> arg_str(PyObject* slot, std::string_view name);
// A text naming a file, directory or store: a NUL byte would cut it short at the OS, so it is a ValueError.
std::optional<std::string> arg_path(PyObject* slot, std::string_view name);
// A label or edge type to write: a NUL byte is a ValueError too, as names never hold one.
std::optional<std::string> arg_name(PyObject* slot, std::string_view name);
std::optional<std::uint64_t> arg_u64(PyObject* slot, std::string_view name);
std::optional<std::int64_t> arg_i64(PyObject* slot, std::string_view name);
std::optional<bool> arg_bool(PyObject* slot, std::string_view name);
// A dict instance (borrowed); TypeError naming the parameter otherwise.
PyObject* arg_dict(PyObject* slot, std::string_view name);
// A list instance (borrowed); TypeError naming the parameter otherwise.
PyObject* arg_list(PyObject* slot, std::string_view name);

// Re-raises a pending TypeError (exactly that class) as "argument '<name>': <its message>",
// keeping its cause; any other pending exception is left as it is.
void prefix_type_error(std::string_view name);

}  // namespace korvel::python
