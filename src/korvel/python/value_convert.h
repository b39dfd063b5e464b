// Conversions of values between Python and the engine. All run with the interpreter lock held;
// a failure returns an ErrorValue (or leaves a Python exception pending where the interpreter's
// own error passes through) and leaves nothing behind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/python/error_value.h"
#include "korvel/python/py.h"
#include "korvel/python/py_ref.h"

namespace korvel::python {

// Either a converted value, or an error: an ErrorValue to raise, or (when `pending` is set) a
// Python exception already set by the interpreter (UnicodeEncodeError and the like).
struct ConvertError {
  ErrorValue error;
  bool pending = false;
};
template <class T>
using Converted = std::expected<T, ConvertError>;

// Raises `e` unless the interpreter already has.
void raise(const ConvertError& e);

// Node id text in any of the four UUID shapes; ValueError "invalid UUID '<text>': <reason>".
Converted<core::NodeId> parse_uuid_arg(std::string_view text);

Converted<core::PropertyValue> py_to_property_value(PyObject* obj);
Converted<core::PropertyMap> py_dict_to_properties(PyObject* dict);

// A new reference, or nullptr with a Python exception set.
PyObject* property_value_to_py(const core::PropertyValue& value);
PyObject* property_map_to_py(const core::PropertyMap& map);

// The str keys of the property maps of one list of rows, made once per name: rows of one type
// nearly always carry the same few names, and a fresh str per row would be made and hashed again.
class PropertyKeys {
 public:
  // A new reference to the str for `name`, or nullptr with a Python exception set.
  PyObject* key(std::string_view name);

 private:
  // Past this many names the rest are made per use.
  static constexpr std::size_t kMaxKept = 16;
  std::vector<std::pair<std::string, PyRef>> kept_;
};
PyObject* property_map_to_py(const core::PropertyMap& map, PropertyKeys& keys);

// The value tests both conversions share; each clears the error of a failed test.
// A NumPy boolean scalar's truth (nullopt for anything else, or when NumPy is not loaded).
std::optional<bool> numpy_bool_value(PyObject* obj);
// An int (or an object with `__index__`) that fits in 64 signed bits.
std::optional<std::int64_t> py_as_i64(PyObject* obj);
// The int (or the `__index__` result) of an integer that does not fit in 64 signed bits; empty
// for anything else, a fitting integer included.
PyRef py_integer_beyond_i64(PyObject* obj);
// The interpreter's float conversion (`__float__`, then `__index__`); strings are not parsed.
std::optional<double> py_as_double(PyObject* obj);
// A str's UTF-8 text; nullopt (error cleared) for one that cannot be encoded.
std::optional<std::string> py_utf8(PyObject* obj);
// A dict key as UTF-8 text: TypeError for a non-str key, the interpreter's error for a str that
// cannot be encoded.
Converted<std::string> dict_key_utf8(PyObject* key);

// Vector elements widened to Python floats; int8 codes multiplied by the scale in 32 bits.
PyObject* float_vector_to_py(const core::FloatVector& v);
PyObject* int8_vector_to_py(const core::Int8Vector& v);

// The text of the `__name__` of the object's type, e.g. "dict".
std::string type_name_of(PyObject* obj);

}  // namespace korvel::python
