// Methods that read the client record directly: no session lock, no blocking.
#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"

namespace korvel::python {

PyObject* client_namespace_prefix(PyObject* self, PyObject*) {
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  // Held in a local so that the bytes stay valid while Python copies them into a new str. Bytes
  // that are not UTF-8 give null with a decoding error set.
  const std::string text = client->paths.object_path().text();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* client_store_repr(PyObject* self, PyObject*) {
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  // The length is passed explicitly, so the text needs no terminator.
  const std::string text = client->store.store->display();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace korvel::python
