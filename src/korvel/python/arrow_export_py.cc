/*
 * Carries Arrow arrays built in C++ into pyarrow and turns a pending Python exception into text.
 * An array is exported to a pair of C structures on the stack, whose addresses are passed to
 * pyarrow's importer as integers. Failures come back as a null PyRef with a Python exception set,
 * so callers test the result and return.
 */
#include "korvel/python/arrow_export_py.h"

#include <arrow/array.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <cstdint>
#include <string>

namespace korvel::python {
namespace {

// "<qualified type name>: <str of the exception>", for the text of a failed import.
std::string exception_text(PyObject* value) {
  std::string out;
  PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(value)));
  const char* name = qual ? PyUnicode_AsUTF8AndSize(qual.get(), nullptr) : nullptr;
  // Each lookup has its own fallback: a type without a readable name gives "Exception", and a
  // failing str() leaves the text after the colon empty.
  out += name ? name : "Exception";
  PyRef text = PyRef::steal(PyObject_Str(value));
  const char* message = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  out += ": ";
  out += message ? message : "";
  // Drops errors raised by the lookups above, so that none stays pending once the text is
  // returned.
  PyErr_Clear();
  return out;
}

// Releases whatever of an exported pair the importer did not take over.
struct ExportedArray {
  // Zeroed, so that the destructor finds null release pointers if the export fails before filling
  // them in.
  ArrowArray array{};
  ArrowSchema schema{};
  ~ExportedArray() {
    if (array.release != nullptr) array.release(&array);
    if (schema.release != nullptr) schema.release(&schema);
  }
};

}  // namespace

std::string fetch_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Fetch hands over three references and clears the error. Normalizing has made the value
  // an instance, from which the type name is read.
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_tb = PyRef::steal(tb);
  return value ? exception_text(value) : std::string("unknown");
}

PyRef import_pyarrow() {
  PyRef module = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (module) return module;
  const std::string message =
      "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of `korvel` \xe2\x80\x94 if you "
      "are seeing this, your environment is broken. Original error: " +
      fetch_exception_text();
  // Replaces the original exception, whatever its type, with ImportError; its text was taken
  // above, before this overwrites it.
  PyErr_SetString(PyExc_ImportError, message.c_str());
  return PyRef();
}

PyRef array_to_pyarrow(PyObject* pyarrow, const arrow::Array& array) {
  ExportedArray exported;
  arrow::Status status = arrow::ExportArray(array, &exported.array, &exported.schema);
  if (!status.ok()) {
    PyErr_SetString(PyExc_RuntimeError, ("korvel arrow export: " + status.ToString()).c_str());
    return PyRef();
  }
  PyRef array_class = PyRef::steal(PyObject_GetAttrString(pyarrow, "Array"));
  if (!array_class) return PyRef();
  // The importer moves both structures out; the guard releases them if it fails first.
  return PyRef::steal(PyObject_CallMethod(array_class.get(), "_import_from_c", "KK",
                                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&exported.array)),
                                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&exported.schema))));
}

}  // namespace korvel::python
