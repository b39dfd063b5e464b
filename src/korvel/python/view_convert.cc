#include "korvel/python/view_convert.h"

#include "korvel/python/py_ref.h"
#include "korvel/python/value_convert.h"

namespace korvel::python {
namespace {

PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Sets dict[key] = value, consuming `value`.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* labels_list(const read::LabelSet& labels) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& l : labels) {
    PyRef item = PyRef::steal(text(l));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

template <class Views, class Convert>
PyObject* list_of_views(const Views& views, Convert convert) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& v : views) {
    PyRef item = PyRef::steal(convert(v));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyObject* node_view_to_py(const read::NodeView& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::string first_label = node.labels.empty() ? std::string() : *node.labels.begin();
  if (!set_item(dict.get(), "id", text(node.id.to_string())) || !set_item(dict.get(), "label", text(first_label)) ||
      !set_item(dict.get(), "labels", labels_list(node.labels)) ||
      !set_item(dict.get(), "lsn", PyLong_FromUnsignedLongLong(node.lsn)) ||
      !set_item(dict.get(), "schema_version", PyLong_FromUnsignedLongLong(node.schema_version)) ||
      !set_item(dict.get(), "properties", property_map_to_py(node.properties))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* edge_view_to_py(const read::EdgeView& edge) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "edge_type", text(edge.edge_type)) || !set_item(dict.get(), "src", text(edge.src.to_string())) ||
      !set_item(dict.get(), "dst", text(edge.dst.to_string())) ||
      !set_item(dict.get(), "lsn", PyLong_FromUnsignedLongLong(edge.lsn)) ||
      !set_item(dict.get(), "properties", property_map_to_py(edge.properties))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* node_views_to_py_list(const std::vector<read::NodeView>& nodes) { return list_of_views(nodes, node_view_to_py); }
PyObject* edge_views_to_py_list(const std::vector<read::EdgeView>& edges) { return list_of_views(edges, edge_view_to_py); }

}  // namespace korvel::python
