/*
 * Converts values in both directions between Python and the engine's RuntimeValue. On the way in,
 * a ParamConverter made for each call recurses through scalars, lists and dicts, and keeps the
 * path of open containers and the current parameter name for its checks and messages. On the way
 * out, runtime_value_to_py dispatches on the value's kind, and lists, maps, nodes, relationships
 * and paths come back through it for their parts. Inward failures travel as ConvertError, which
 * tells whether a Python exception is already pending; outward failures are a null or false with
 * the exception set.
 */
#include "korvel/python/runtime_convert.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/result.h"
#include "korvel/base/time.h"
#include "korvel/core/json_reader.h"
#include "korvel/python/calendar_py.h"
#include "korvel/python/dict_items.h"
#include "korvel/python/py_ref.h"

namespace korvel::python {
namespace {

using core::RuntimeValue;

// The closing flag is false because no Python exception has been raised for this error; pending()
// below sets it where a failed C API call has left one.
ConvertError param_error(ExcKind kind, std::string message) { return {{kind, std::move(message)}, false}; }
ConvertError unsupported_param(PyObject* obj) {
  return param_error(ExcKind::ValueError, "unsupported Python value for Cypher parameter: " + type_name_of(obj));
}
ConvertError pending() { return {{ExcKind::SystemError, "error return without exception set"}, true}; }

// An attribute read as a signed 64-bit int; nullopt with the error cleared when it is missing.
std::optional<std::int64_t> int_attr(PyObject* obj, const char* name) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  long long n = PyLong_AsLongLong(v.get());
  // -1 is both the error mark and a real value, such as the `days` of a negative UTC offset, so
  // PyErr_Occurred decides. A value that is no int or is too large gives nullopt, just like a
  // missing attribute.
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return n;
}

// Whether `obj` is an instance of the datetime module's class `name`.
Converted<bool> is_datetime_instance(PyObject* obj, const char* name) {
  PyRef cls = PyRef::steal(datetime_class(name));
  if (!cls) return std::unexpected(pending());
  int r = PyObject_IsInstance(obj, cls.get());
  if (r < 0) return std::unexpected(pending());
  return r == 1;
}

std::optional<std::int64_t> days_of(PyObject* date) {
  auto y = int_attr(date, "year"), m = int_attr(date, "month"), d = int_attr(date, "day");
  if (!y || !m || !d) return std::nullopt;
  return base::days_from_civil({*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d)});
}

// An aware datetime as microseconds since the epoch in UTC, whatever its offset. A naive one
// (no tzinfo, or a tzinfo that gives no offset) is refused: its instant is unknown.
Converted<RuntimeValue> datetime_to_runtime(PyObject* dt) {
  PyRef offset = PyRef::steal(PyObject_CallMethod(dt, "utcoffset", nullptr));
  if (!offset) return std::unexpected(pending());
  if (offset.get() == Py_None) return std::unexpected(unsupported_param(dt));
  auto days = days_of(dt);
  auto h = int_attr(dt, "hour"), mi = int_attr(dt, "minute"), s = int_attr(dt, "second");
  auto us = int_attr(dt, "microsecond");
  auto od = int_attr(offset.get(), "days"), os = int_attr(offset.get(), "seconds");
  auto ous = int_attr(offset.get(), "microseconds");
  if (!days || !h || !mi || !s || !us || !od || !os || !ous) return std::unexpected(unsupported_param(dt));
  constexpr std::int64_t kMicros = 1'000'000;
  const std::int64_t local = ((*days * base::kSecondsPerDay + *h * 3600 + *mi * 60 + *s) * kMicros) + *us;
  // Python keeps a timedelta's seconds and microseconds non-negative and puts the sign in `days`:
  // an offset of -05:00 has days -1 and seconds 68400, which sum to -18000 seconds. Subtracting
  // that from local noon gives 17:00 UTC.
  const std::int64_t offset_micros = (*od * base::kSecondsPerDay + *os) * kMicros + *ous;
  return RuntimeValue::datetime(local - offset_micros);
}

// Walks one parameter value; remembers the containers it is inside to refuse self-containment
// and deep nesting before either can exhaust the stack.
class ParamConverter {
 public:
  Converted<RuntimeValue> convert(PyObject* obj) {
    if (obj == Py_None) return RuntimeValue::null();
    // Tested before integers because Python's bool is a subclass of int: True would otherwise be
    // sent as 1.
    if (PyBool_Check(obj)) return RuntimeValue::boolean(obj == Py_True);
    if (auto b = numpy_bool_value(obj)) return RuntimeValue::boolean(*b);
    // Integers come before floats so that a whole number keeps its kind and its exact value. The
    // check between the two catches 9223372036854775808, one past the largest signed 64-bit value,
    // which a float could only hold by giving up the integer kind.
    if (auto i = py_as_i64(obj)) return RuntimeValue::integer(*i);
    // An integer the engine cannot hold is refused rather than rounded to the nearest float.
    if (PyRef big = py_integer_beyond_i64(obj)) return std::unexpected(integer_out_of_range(big.get()));
    if (auto d = py_as_double(obj)) return RuntimeValue::floating(*d);
    if (PyUnicode_Check(obj)) {
      auto s = py_utf8(obj);
      if (!s) return std::unexpected(unsupported_param(obj));
      return RuntimeValue::string(std::move(*s));
    }
    if (PyBytes_Check(obj)) {
      char* data = nullptr;
      Py_ssize_t len = 0;
      if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return std::unexpected(pending());
      return RuntimeValue::bytes(core::ByteString(data, data + len));
    }
    // datetime must be tested before date, being a subclass of it: the other way round a datetime
    // would lose its time of day.
    KORVEL_ASSIGN_OR_RETURN(bool is_datetime, is_datetime_instance(obj, "datetime"));
    if (is_datetime) return datetime_to_runtime(obj);
    KORVEL_ASSIGN_OR_RETURN(bool is_date, is_datetime_instance(obj, "date"));
    if (is_date) {
      auto days = days_of(obj);
      if (!days) return std::unexpected(unsupported_param(obj));
      return RuntimeValue::date(static_cast<std::int32_t>(*days));
    }
    if (PyList_Check(obj) || PyDict_Check(obj)) {
      KORVEL_TRY(enter(obj));
      auto out = PyList_Check(obj) ? convert_list(obj) : convert_dict(obj);
      // Reached for a failed conversion too, since `out` is returned only afterwards; open_ must
      // hold just the containers around the current value.
      open_.pop_back();
      return out;
    }
    return std::unexpected(unsupported_param(obj));
  }

  // Serves both the parameter dict itself and dicts nested in it. The parameter dict is not
  // entered in open_, which is how names at the top are told from map keys. If it contains itself
  // under `a`, the first visit through `a` is entered and the second, one level down, is refused.
  Converted<core::RuntimeMap> convert_entries(PyObject* dict) {
    // A snapshot: the list owns its key and value pairs, so Python code run by a conversion can't
    // free them while they are in use.
    PyRef items = PyRef::steal(PyDict_Items(dict));
    if (!items) return std::unexpected(pending());
    const Py_ssize_t size = PyList_Size(items.get());
    core::RuntimeMap out;
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PyList_GetItem(items.get(), i);  // borrowed, kept alive by `items`
      PyObject* key = PyTuple_GetItem(item, 0);
      PyObject* value = PyTuple_GetItem(item, 1);
      KORVEL_ASSIGN_OR_RETURN(std::string name, dict_key_utf8(key));
      // A map can be written as a node's properties, whose names never hold NUL.
      if (auto nul = nul_byte_error(name, "Cypher parameter name or map key")) {
        return std::unexpected(ConvertError{*nul, false});
      }
      if (open_.empty()) parameter_ = name;
      KORVEL_ASSIGN_OR_RETURN(RuntimeValue v, convert(value));
      out.insert_or_assign(std::move(name), std::move(v));
      if (PyDict_Size(dict) != size) {
        return std::unexpected(param_error(ExcKind::RuntimeError, "dictionary changed size during conversion"));
      }
    }
    return out;
  }

 private:
  // For 2**63 in `n` the text begins: Cypher parameter `n` holds the integer 9223372036854775808.
  // Through py_to_runtime_value there is no parameter name to give, and an integer that can't be
  // printed is just called "an integer".
  ConvertError integer_out_of_range(PyObject* integer) const {
    PyRef text = PyRef::steal(PyObject_Str(integer));
    auto digits = text ? py_utf8(text.get()) : std::nullopt;
    if (!text) PyErr_Clear();  // too many digits to print
    const std::string subject = parameter_ ? "Cypher parameter `" + *parameter_ + "`" : "Cypher parameter";
    const std::string value = digits ? "the integer " + *digits : "an integer";
    return param_error(ExcKind::ValueError,
                       subject + " holds " + value +
                           ", outside the signed 64-bit range -9223372036854775808..9223372036854775807; "
                           "pass a float to mean a float");
  }

  Converted<void> enter(PyObject* container) {
    // Compares by identity with the containers now open, so a list used twice side by side, as in
    // [x, x], passes, while one inside itself does not.
    if (std::find(open_.begin(), open_.end(), container) != open_.end()) {
      return std::unexpected(param_error(ExcKind::ValueError, "Cypher parameter contains itself: " + type_name_of(container)));
    }
    if (open_.size() >= static_cast<std::size_t>(core::kJsonDepthBudget)) {
      return std::unexpected(param_error(
          ExcKind::ValueError, "Cypher parameter nested deeper than " + std::to_string(core::kJsonDepthBudget) + " levels"));
    }
    open_.push_back(container);
    return {};
  }

  Converted<RuntimeValue> convert_list(PyObject* list) {
    const Py_ssize_t start_len = PyList_Size(list);
    core::RuntimeList out;
    // The bound is worked out anew each round: items added at the end during the walk are ignored
    // and removed ones are not read. If a list of 3 shrinks to 1 while its first item is
    // converted, the result has 1 item and no error is raised.
    for (Py_ssize_t i = 0; i < std::min(start_len, PyList_Size(list)); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(list, i));  // held: converting it may run Python code
      if (!item) return std::unexpected(pending());
      KORVEL_ASSIGN_OR_RETURN(RuntimeValue v, convert(item.get()));
      out.push_back(std::move(v));
    }
    return RuntimeValue::list(std::move(out));
  }

  Converted<RuntimeValue> convert_dict(PyObject* dict) {
    KORVEL_ASSIGN_OR_RETURN(core::RuntimeMap entries, convert_entries(dict));
    return RuntimeValue::map(std::move(entries));
  }

  std::vector<PyObject*> open_;
  std::optional<std::string> parameter_;  // the top-level name whose value is being converted
};

// ---- Engine to Python.

PyObject* runtime_map_to_py(const core::RuntimeMap& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : map) {
    PyRef v = PyRef::steal(runtime_value_to_py(value));
    // The key is made only when the value was, so the one test of `k` below covers both failures.
    PyRef k = PyRef::steal(v ? py_text(name) : nullptr);
    if (!k || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* runtime_list_to_py(const core::RuntimeList& items) {
  return py_list_of(items, [](const RuntimeValue& v) { return runtime_value_to_py(v); });
}

PyObject* node_value_to_py(const core::NodeValue& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "_kind", py_text("node")) || !set_item(dict.get(), "id", py_id_text(node.id_)) ||
      !set_first_label_item(dict.get(), node.labels_) || !set_labels_item(dict.get(), node.labels_) ||
      !set_item(dict.get(), "properties", runtime_map_to_py(node.properties_))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* rel_value_to_py(const core::RelValue& rel) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "_kind", py_text("rel")) || !set_item(dict.get(), "edge_type", py_text(rel.edge_type_)) ||
      !set_item(dict.get(), "src", py_id_text(rel.src_)) ||
      !set_item(dict.get(), "dst", py_id_text(rel.dst_)) ||
      !set_item(dict.get(), "properties", runtime_map_to_py(rel.properties_))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* runtime_scalar_or_container_to_py(const RuntimeValue& value) {
  using core::RuntimeKind;
  // Each get_if is dereferenced unchecked, relying on kind() naming the type held. A path has no
  // form of its own in Python: it becomes the list of its elements.
  switch (value.kind()) {
    case RuntimeKind::Null: Py_RETURN_NONE;
    case RuntimeKind::Bool: return PyBool_FromLong(*value.get_if<bool>() ? 1 : 0);
    case RuntimeKind::Integer: return PyLong_FromLongLong(*value.get_if<std::int64_t>());
    case RuntimeKind::Float: return PyFloat_FromDouble(*value.get_if<double>());
    case RuntimeKind::String: return py_text(*value.get_if<std::string>());
    case RuntimeKind::List: return runtime_list_to_py(*value.get_if<core::RuntimeList>());
    case RuntimeKind::Map: return runtime_map_to_py(*value.get_if<core::RuntimeMap>());
    case RuntimeKind::Node: return node_value_to_py(*value.node_if());
    case RuntimeKind::Rel: return rel_value_to_py(*value.rel_if());
    case RuntimeKind::Date: return date_to_py(value.get_if<core::DateValue>()->days_);
    case RuntimeKind::DateTime: return datetime_to_py(value.get_if<core::DateTimeValue>()->micros_);
    case RuntimeKind::Bytes: return py_bytes(*value.get_if<core::ByteString>());
    case RuntimeKind::Vector: return float_vector_to_py(*value.get_if<core::FloatVector>());
    case RuntimeKind::Vector8: return int8_vector_to_py(*value.get_if<core::Int8Vector>());
    case RuntimeKind::Path: return runtime_list_to_py(value.get_if<core::PathValue>()->elements_);
  }
  PyErr_SetString(PyExc_SystemError, "unknown runtime value kind");
  return nullptr;
}

}  // namespace

Converted<RuntimeValue> py_to_runtime_value(PyObject* obj) { return ParamConverter().convert(obj); }

Converted<core::RuntimeMap> py_dict_to_params(PyObject* dict) { return ParamConverter().convert_entries(dict); }

PyObject* runtime_value_to_py(const RuntimeValue& value) {
  // Query results can nest as deep as a query makes them; Python's own recursion limit keeps
  // the walk off the end of the stack.
  if (Py_EnterRecursiveCall(" while converting a query value") != 0) return nullptr;
  // Nested values come back through here, so each level of nesting is counted. The Leave call must
  // follow each successful Enter, even when the conversion failed, which is why the result is held
  // before returning.
  PyObject* out = runtime_scalar_or_container_to_py(value);
  Py_LeaveRecursiveCall();
  return out;
}

// Appends in column order, so `names` should start empty for names[i] to match columns[i]. On
// failure the last entry is null and the exception is set, so the vector must not be used.
bool column_names_to_py(std::span<const std::string> columns, std::vector<PyRef>& names) {
  for (const std::string& column : columns) {
    names.push_back(PyRef::steal(py_text(column)));
    if (!names.back()) return false;
  }
  return true;
}

// `names` needs at least as many entries as `columns`, in the same order. A column absent from the
// row becomes None, so the rows of one result share the same keys.
PyObject* row_to_py_dict(const core::Row& row, std::span<const std::string> columns, std::span<const PyRef> names) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    auto it = row.find(columns[c]);
    PyRef v = it == row.end() ? PyRef::borrow(Py_None) : PyRef::steal(runtime_value_to_py(it->second));
    if (!v || PyDict_SetItem(dict.get(), names[c].get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* row_to_py_dict(const core::Row& row, std::span<const std::string> columns) {
  std::vector<PyRef> names;
  if (!column_names_to_py(columns, names)) return nullptr;
  return row_to_py_dict(row, columns, names);
}

}  // namespace korvel::python
