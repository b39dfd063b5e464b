// Conversions of values between Python and the engine. All run with the interpreter lock held;
// a failure returns an ErrorValue (or leaves a Python exception pending where the interpreter's
// own error passes through) and leaves nothing behind.
#pragma once

#include <expected>
#include <string_view>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/python/error_value.h"
#include "korvel/python/py.h"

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

// The text of the `__name__` of the object's type, e.g. "dict".
std::string type_name_of(PyObject* obj);

}  // namespace korvel::python
