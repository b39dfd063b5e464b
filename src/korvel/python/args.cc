/*
 * Turns the arguments of a Python call into C++ values. `extract_args` first sorts positional and
 * keyword arguments into one slot per parameter, then the caller converts each slot with the
 * `arg_` function for its type. The slots are borrowed, so they last only as long as the tuple and
 * the dict that hold them. The converters do not test for a null slot, so an optional parameter
 * has to be checked for absence first. A failure is reported by the return value with a Python
 * exception pending, and the interpreter lock must be held throughout.
 */
#include "korvel/python/args.h"

#include <vector>

#include "korvel/python/error_value.h"
#include "korvel/python/py_ref.h"

namespace korvel::python {
namespace {

std::string full_name(const ArgSpec& spec) {
  return std::string(spec.class_name) + "." + std::string(spec.method_name) + "()";
}

std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's way of listing missing names.
std::string english_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names, the second gets ", " before it and the third ", and ". With two names no
    // comma is added, only " and ".
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += "'" + std::string(names[i]) + "'";
  }
  return out;
}

// Returns false so that a caller can set the error and leave in one statement.
bool fail(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// The found type's name, for the inner text of a type error.
std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  // A failed lookup must not hide the type error being built, so its exception is dropped and a
  // general word stands in.
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  return utf8 ? utf8 : "object";
}

// The returned `nullopt` converts to whichever optional the caller returns; the dict and list
// converters discard it and return null.
std::nullopt_t type_mismatch(PyObject* obj, std::string_view name, std::string_view expected) {
  std::string msg = "argument '" + std::string(name) + "': '" + type_name(obj) + "' object cannot be converted to '" +
                    std::string(expected) + "'";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return std::nullopt;
}

}  // namespace

bool extract_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
  // Null marks a parameter as not given. The checks for duplicate and missing arguments both rely
  // on it.
  for (auto& s : slots) s = nullptr;
  const std::size_t nparams = spec.params.size();
  const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  // A negative size means that `args` is not a tuple; the exception is already set.
  if (npos < 0) return false;
  if (static_cast<std::size_t>(npos) > nparams) {
    // With one required parameter out of three this reads "from 1 to 3"; with all three required
    // it reads "3".
    std::string takes = spec.required == nparams
                            ? std::to_string(nparams)
                            : "from " + std::to_string(spec.required) + " to " + std::to_string(nparams);
    return fail(full_name(spec) + " takes " + takes + " positional argument" + (nparams == 1 ? "" : "s") +
                " but " + std::to_string(npos) + (npos == 1 ? " was" : " were") + " given");
  }
  for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t len = 0;
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
      // Reached by a key that is not a string and by a string that cannot be encoded as UTF-8. The
      // encoding error of the latter is cleared in favour of the common message.
      if (k == nullptr) {
        PyErr_Clear();
        return fail(full_name(spec) + " keywords must be strings");
      }
      std::string_view kw(k, static_cast<std::size_t>(len));
      // `nparams` is one past the last valid index and stands for "no such parameter".
      std::size_t idx = nparams;
      for (std::size_t p = 0; p < nparams; ++p) {
        if (spec.params[p] == kw) idx = p;
      }
      if (idx == nparams) return fail(full_name(spec) + " got an unexpected keyword argument '" + std::string(kw) + "'");
      // A dict holds no key twice, so a filled slot means the parameter was also given by
      // position. This is why positional arguments are placed first.
      if (slots[idx] != nullptr) return fail(full_name(spec) + " got multiple values for argument '" + std::string(kw) + "'");
      slots[idx] = value;
    }
  }

  std::vector<std::string_view> missing;
  for (std::size_t p = 0; p < spec.required; ++p) {
    if (slots[p] == nullptr) missing.push_back(spec.params[p]);
  }
  if (!missing.empty()) {
    return fail(full_name(spec) + " missing " + plural(missing.size(), "required positional argument") + ": " +
                english_list(missing));
  }
  return true;
}

void prefix_type_error(std::string_view name) {
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Ownership is taken only after normalization, which may replace the three pointers. The raw
  // pointers stay usable while these owners live.
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_tb = PyRef::steal(tb);
  if (type != PyExc_TypeError) {  // a subclass passes through unchanged
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_tb.release());
    return;
  }
  PyRef text = PyRef::steal(PyObject_Str(value));
  const char* inner = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (inner == nullptr) {
    PyErr_Clear();
    inner = "";
  }
  std::string msg = "argument '" + std::string(name) + "': " + inner;
  PyRef replacement = PyRef::steal(PyObject_CallFunction(PyExc_TypeError, "s", msg.c_str()));
  // If the new exception cannot be created, the error from that attempt stays pending.
  if (!replacement) return;
  PyObject* cause = PyException_GetCause(value);  // new reference or null
  if (cause != nullptr) PyException_SetCause(replacement.get(), cause);  // steals `cause`
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

std::optional<std::string> arg_str(PyObject* slot, std::string_view name) {
  if (!PyUnicode_Check(slot)) return type_mismatch(slot, name, "PyString");
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(slot, &len);
  if (utf8 == nullptr) return std::nullopt;  // UnicodeEncodeError passes through unchanged
  // Built from the length, so a NUL byte inside the text does not cut it short.
  return std::string(utf8, static_cast<std::size_t>(len));
}

std::optional<std::string> arg_path(PyObject* slot, std::string_view name) { return arg_name(slot, name); }

std::optional<std::string> arg_name(PyObject* slot, std::string_view name) {
  auto text = arg_str(slot, name);
  if (!text) return std::nullopt;
  // Python strings may hold NUL bytes, so the check runs on the converted text, where they are
  // still present.
  if (auto nul = nul_byte_error(*text, name)) {
    raise(*nul);
    return std::nullopt;
  }
  return text;
}

std::optional<std::uint64_t> arg_u64(PyObject* slot, std::string_view name) {
  // Accepts any object with `__index__`, so `True` gives 1, while a float such as 2.0 is refused
  // with a TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(slot));
  if (!index) {
    prefix_type_error(name);
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is also the valid result 18446744073709551615, so only a pending exception
  // tells a failure from it. Negative numbers end up here too.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;  // OverflowError
  return static_cast<std::uint64_t>(v);
}

std::optional<std::int64_t> arg_i64(PyObject* slot, std::string_view name) {
  PyRef index = PyRef::steal(PyNumber_Index(slot));
  if (!index) {
    prefix_type_error(name);
    return std::nullopt;
  }
  long long v = PyLong_AsLongLong(index.get());
  // Here -1 is an ordinary value as well, and the pending exception decides.
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<bool> arg_bool(PyObject* slot, std::string_view name) {
  // Only `True` and `False` pass; the integers 0 and 1 are refused.
  if (!PyBool_Check(slot)) return type_mismatch(slot, name, "PyBool");
  return slot == Py_True;
}

PyObject* arg_dict(PyObject* slot, std::string_view name) {
  // Instances of dict subclasses pass as well.
  if (!PyDict_Check(slot)) {
    type_mismatch(slot, name, "PyDict");
    return nullptr;
  }
  return slot;
}

PyObject* arg_list(PyObject* slot, std::string_view name) {
  if (!PyList_Check(slot)) {
    type_mismatch(slot, name, "PyList");
    return nullptr;
  }
  return slot;
}

}  // namespace korvel::python
