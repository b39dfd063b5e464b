#include "korvel/python/error_value.h"

namespace korvel::python {

void raise(const ErrorValue& err) {
  PyObject* type = PyExc_RuntimeError;
  switch (err.kind) {
    case ExcKind::TypeError: type = PyExc_TypeError; break;
    case ExcKind::ValueError: type = PyExc_ValueError; break;
    case ExcKind::RuntimeError: type = PyExc_RuntimeError; break;
    case ExcKind::OverflowError: type = PyExc_OverflowError; break;
    case ExcKind::ImportError: type = PyExc_ImportError; break;
    case ExcKind::SystemError: type = PyExc_SystemError; break;
  }
  PyErr_SetString(type, err.message.c_str());
}

std::optional<ErrorValue> nul_byte_error(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return ErrorValue{ExcKind::ValueError, std::string(what) + " must not contain a NUL byte"};
}

}  // namespace korvel::python
