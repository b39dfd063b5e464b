/*
 * Converts property values and names between Python objects and the engine's types, and parses
 * node id text. Inbound, py_dict_to_properties walks a dict and hands each value to
 * py_to_property_value, which tries its type tests in a fixed order, the first match deciding.
 * Outbound, property_value_to_py switches on the stored kind and recurses through lists and maps.
 * The tests that return an optional clear the Python error of a failed try, so the next one starts
 * with none set. A failure that ends an inbound conversion travels as a ConvertError until raise
 * turns it into a Python exception.
 */
#include "korvel/python/value_convert.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "korvel/python/calendar_py.h"
#include "korvel/python/dict_items.h"
#include "korvel/python/py_ref.h"

namespace korvel::python {
namespace {

ConvertError value_error(std::string message) { return {{ExcKind::ValueError, std::move(message)}, false}; }
// For a failure whose exception the interpreter has already set. The SystemError here is raised
// only if none turns out to be set by the time raise runs.
ConvertError pending_error() { return {{ExcKind::SystemError, "attempted to fetch exception but none was set"}, true}; }

ConvertError unsupported(PyObject* obj) { return value_error("unsupported Python value: " + type_name_of(obj)); }

// The UUID text shapes, told apart as a user would read them: a plain run of 32 digits, or
// five hyphen-separated groups (optionally braced or behind "urn:uuid:").
std::expected<core::NodeId, std::string> parse_uuid_text(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Positions count from one in the whole text, so a bad first digit after an opening brace is
  // reported at 2.
  auto bad_char = [&](std::size_t pos) {
    return fmt::format("invalid character: found `{}` at {}", text[pos], pos + 1);
  };
  // Kept so that an index into body can be turned back into an index into text for error messages.
  std::size_t start = 0;
  std::string_view body = text;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    start = 1;
    body = text.substr(1, 36);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    start = 9;
    body = text.substr(9);
  }
  std::string digits;
  if (body.find('-') == std::string_view::npos) {
    if (body.size() != 32) return std::unexpected(fmt::format("invalid length: expected length 32 for simple format, found {}", body.size()));
    digits = body;
  } else {
    constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};
    std::size_t groups = 1;
    for (char c : body) groups += c == '-';
    if (groups != 5) return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups));
    std::size_t g = 0, len = 0;
    // The extra pass at i == body.size() closes the last group, which has no hyphen after it. With
    // exactly five groups established above, g stays inside kGroupLengths.
    for (std::size_t i = 0; i <= body.size(); ++i) {
      if (i == body.size() || body[i] == '-') {
        if (len != kGroupLengths[g])
          return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLengths[g], len));
        ++g;
        len = 0;
      } else {
        digits += body[i];
        ++len;
      }
    }
  }
  // Both shapes leave exactly 32 non-hyphen characters here, so di / 2 stays within the 16 bytes.
  // The first digit of a pair fills the high half: "a7" gives 0xa0, then 0xa7.
  std::array<std::uint8_t, 16> bytes{};
  std::size_t di = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-' && digits.size() != body.size()) continue;
    int v = hex(body[i]);
    if (v < 0) return std::unexpected(bad_char(start + i));
    bytes[di / 2] = static_cast<std::uint8_t>(bytes[di / 2] | (di % 2 == 0 ? v << 4 : v));
    ++di;
  }
  return core::NodeId::from_bytes(bytes);
}

// A sequence of numbers as 32-bit floats; nullopt when an element has no float conversion.
std::optional<core::FloatVector> as_float_vector(PyObject* seq) {
  // Iteration may run Python code. An empty sequence gives an empty vector, and one unconvertible
  // element rejects the whole sequence.
  PyRef iter = PyRef::steal(PyObject_GetIter(seq));
  if (!iter) {
    PyErr_Clear();
    return std::nullopt;
  }
  core::FloatVector out;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    auto d = py_as_double(item.get());
    if (!d) return std::nullopt;
    out.push_back(static_cast<float>(*d));
  }
  // PyIter_Next returns null both at the end and on an error, so only the error state tells a
  // finished sequence from a broken one.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<bool> numpy_bool_value(PyObject* obj) {
  // Looks in the modules already loaded instead of importing, so a program without NumPy does not
  // pay for loading it.
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* np = modules ? PyDict_GetItemString(modules, "numpy") : nullptr;  // borrowed
  if (np == nullptr) return std::nullopt;  // numpy not loaded: nothing can be a numpy bool
  PyRef np_bool = PyRef::steal(PyObject_GetAttrString(np, "bool_"));
  if (!np_bool) {
    PyErr_Clear();
    return std::nullopt;
  }
  int r = PyObject_IsInstance(obj, np_bool.get());
  // The instance test gives 1, 0 or -1; only -1 leaves an exception to clear.
  if (r != 1) {
    if (r < 0) PyErr_Clear();
    return std::nullopt;
  }
  int truth = PyObject_IsTrue(obj);
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth == 1;
}

// The interpreter's float conversion (__float__, then __index__); strings are not parsed.
std::optional<double> py_as_double(PyObject* obj) {
  double d = PyFloat_AsDouble(obj);
  // -1.0 is also a legitimate result, so it counts as a failure only together with a set
  // exception.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

// A bool passes as an int here (True gives 1), so callers that tell the two apart must test for
// bool first. A float has no `__index__` and is turned away, which keeps 2.0 a float.
std::optional<std::int64_t> py_as_i64(PyObject* obj) {
  PyRef index;
  if (!PyLong_Check(obj)) {
    if (!PyIndex_Check(obj)) return std::nullopt;
    index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
      PyErr_Clear();
      return std::nullopt;
    }
    // From here obj points at the object index owns, so index must outlive the conversion below.
    obj = index.get();
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  // Overflow is reported through the flag without an exception; -1 alone may be a real value.
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// The complement of py_as_i64 for integers: 2**63 is returned, while 2**63 - 1 and -2**63 fit and
// give an empty reference.
PyRef py_integer_beyond_i64(PyObject* obj) {
  if (PyBool_Check(obj)) return PyRef();
  PyRef integer;
  if (PyLong_Check(obj)) {
    integer = PyRef::borrow(obj);
  } else {
    if (!PyIndex_Check(obj)) return PyRef();
    integer = PyRef::steal(PyNumber_Index(obj));
    if (!integer) {
      PyErr_Clear();
      return PyRef();
    }
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return PyRef();
  }
  if (overflow == 0) return PyRef();
  return integer;
}

std::optional<std::string> py_utf8(PyObject* obj) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The buffer belongs to the str object, so the text is copied; the explicit length keeps any
  // embedded NUL bytes.
  return std::string(s, static_cast<std::size_t>(len));
}

Converted<std::string> dict_key_utf8(PyObject* key) {
  if (!PyUnicode_Check(key)) {
    return std::unexpected(ConvertError{
        {ExcKind::TypeError, "'" + type_name_of(key) + "' object cannot be converted to 'PyString'"}, false});
  }
  Py_ssize_t len = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &len);
  // Unlike py_utf8, this leaves the encoding error set, so the caller must return at once and let
  // it reach Python.
  if (k == nullptr) return std::unexpected(pending_error());
  return std::string(k, static_cast<std::size_t>(len));
}

// Widening is exact but shows the 32-bit rounding: a stored 0.1 comes back as 0.10000000149011612.
PyObject* float_vector_to_py(const core::FloatVector& v) {
  return py_list_of(v, [](float f) { return PyFloat_FromDouble(f); });
}

PyObject* int8_vector_to_py(const core::Int8Vector& v) {
  return py_list_of(v.codes_, [&](std::int8_t c) {
    // Code 3 with scale 0.1 gives 0.30000001192092896; multiplying in 64 bits would give
    // 0.30000000447034836.
    float product = static_cast<float>(c) * v.scale_;  // 32-bit arithmetic, then widened
    return PyFloat_FromDouble(product);
  });
}

// Used while building error messages, so its own failures are cleared and answered with "object".
std::string type_name_of(PyObject* obj) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "object";
  }
  auto s = py_utf8(name.get());
  return s ? *s : "object";
}

void raise(const ConvertError& e) {
  // Keeps the interpreter's own exception, with its type and details, instead of overwriting it.
  if (e.pending && PyErr_Occurred()) return;
  raise(e.error);
}

Converted<core::NodeId> parse_uuid_arg(std::string_view text) {
  auto id = parse_uuid_text(text);
  if (!id) return std::unexpected(value_error(fmt::format("invalid UUID '{}': {}", text, id.error())));
  return *id;
}

Converted<core::PropertyValue> py_to_property_value(PyObject* obj) {
  using core::PropertyValue;
  if (obj == Py_None) return PropertyValue::null();
  // Must come before the integer test, since Python's bool is a subclass of int and True would be
  // stored as 1.
  if (PyBool_Check(obj)) return PropertyValue::boolean(obj == Py_True);
  if (auto b = numpy_bool_value(obj)) return PropertyValue::boolean(*b);
  // Integers go before floats to stay exact. One that does not fit, such as 2**63, falls through
  // to the next test and is stored as the float 9223372036854775808.0.
  if (auto i = py_as_i64(obj)) return PropertyValue::i64(*i);
  if (auto d = py_as_double(obj)) return PropertyValue::f64(*d);
  // Str and bytes are also sequences, so both are settled before the sequence test; otherwise
  // b"ab" would become the vector [97.0, 98.0].
  if (PyUnicode_Check(obj)) {
    if (auto s = py_utf8(obj)) return PropertyValue::str(std::move(*s));
    return std::unexpected(unsupported(obj));
  }
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return std::unexpected(pending_error());
    return PropertyValue::bytes(core::ByteString(data, data + len));
  }
  if (PySequence_Check(obj)) {
    // When an element fails, the error below names the container's type, such as "list", not the
    // element's.
    if (auto v = as_float_vector(obj)) return PropertyValue::vec(std::move(*v));
  }
  return std::unexpected(unsupported(obj));
}

Converted<core::PropertyMap> py_dict_to_properties(PyObject* dict) {
  core::PropertyMap out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  const Py_ssize_t size = PyDict_Size(dict);
  // PyDict_Next lends its references and needs the dict's size to stay the same between steps. The
  // key's text is copied before the value is converted, so only the value needs holding.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    auto name = dict_key_utf8(key);
    if (!name) return std::unexpected(name.error());
    if (auto nul = nul_byte_error(*name, "property name")) return std::unexpected(ConvertError{*nul, false});
    PyRef hold_value = PyRef::borrow(value);  // the value's own conversion may run Python code
    auto v = py_to_property_value(value);
    if (!v) return std::unexpected(v.error());
    out.insert_or_assign(std::move(*name), std::move(*v));
    // Checked after each value, before the next step of the walk, because an element's `__float__`
    // could have added or removed entries.
    if (PyDict_Size(dict) != size) {
      return std::unexpected(ConvertError{{ExcKind::RuntimeError, "dictionary changed size during conversion"}, false});
    }
  }
  return out;
}

PyObject* property_map_to_py(const core::PropertyMap& map) {
  // This cache lasts for one map only; callers with many maps pass a shared one to the other
  // overload.
  PropertyKeys keys;
  return property_map_to_py(map, keys);
}

PyObject* PropertyKeys::key(std::string_view name) {
  // A linear scan is enough for at most kMaxKept short entries.
  for (auto& [text, str] : kept_) {
    if (text == name) {
      Py_INCREF(str.get());
      return str.get();
    }
  }
  PyObject* made = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (made && kept_.size() < kMaxKept) {
    // Two references are needed: the one from creation goes to the cache, this one to the caller.
    Py_INCREF(made);
    kept_.emplace_back(std::string(name), PyRef::steal(made));
  }
  return made;
}

PyObject* property_map_to_py(const core::PropertyMap& map, PropertyKeys& keys) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : map) {
    PyRef v = PyRef::steal(property_value_to_py(value));
    if (!v) return nullptr;
    PyRef k = PyRef::steal(keys.key(name));
    // PyDict_SetItem takes its own references, so k and v release theirs each round. On failure
    // the partly filled dict is freed with its owner.
    if (!k || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}


PyObject* property_value_to_py(const core::PropertyValue& value) {
  using core::PropertyKind;
  // Each case reads the alternative that matches its kind, so the dereferenced get_if is not null.
  switch (value.kind()) {
    case PropertyKind::Null: Py_RETURN_NONE;
    case PropertyKind::Bool: return PyBool_FromLong(*value.get_if<bool>() ? 1 : 0);
    case PropertyKind::I64: return PyLong_FromLongLong(*value.get_if<std::int64_t>());
    case PropertyKind::F64: return PyFloat_FromDouble(*value.get_if<double>());
    case PropertyKind::Str: return py_text(*value.get_if<std::string>());
    case PropertyKind::Bytes: return py_bytes(*value.get_if<core::ByteString>());
    case PropertyKind::Vec: return float_vector_to_py(*value.get_if<core::FloatVector>());
    case PropertyKind::VecI8: return int8_vector_to_py(*value.get_if<core::Int8Vector>());
    case PropertyKind::Date: return date_to_py(value.get_if<core::DateValue>()->days_);
    case PropertyKind::DateTime: return datetime_to_py(value.get_if<core::DateTimeValue>()->micros_);
    case PropertyKind::List:
      return py_list_of(*value.get_if<core::PropertyList>(), [](const core::PropertyValue& v) { return property_value_to_py(v); });
    // A nested map uses its own key cache, not the one of the map around it.
    case PropertyKind::Map: return property_map_to_py(*value.get_if<core::PropertyMap>());
  }
  PyErr_SetString(PyExc_SystemError, "unknown property value kind");
  return nullptr;
}

}  // namespace korvel::python
