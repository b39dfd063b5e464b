#include "korvel/python/view_convert.h"

#include "korvel/python/dict_items.h"
#include "korvel/python/value_convert.h"

namespace korvel::python {

PyObject* node_view_to_py(const read::NodeView& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "id", py_text(node.id.to_string())) || !set_first_label_item(dict.get(), node.labels) ||
      !set_labels_item(dict.get(), node.labels) || !set_count_item(dict.get(), "lsn", node.lsn) ||
      !set_count_item(dict.get(), "schema_version", node.schema_version) ||
      !set_item(dict.get(), "properties", property_map_to_py(node.properties))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* edge_view_to_py(const read::EdgeView& edge) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "edge_type", py_text(edge.edge_type)) ||
      !set_item(dict.get(), "src", py_text(edge.src.to_string())) ||
      !set_item(dict.get(), "dst", py_text(edge.dst.to_string())) || !set_count_item(dict.get(), "lsn", edge.lsn) ||
      !set_item(dict.get(), "properties", property_map_to_py(edge.properties))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* node_views_to_py_list(const std::vector<read::NodeView>& nodes) { return py_list_of(nodes, node_view_to_py); }
PyObject* edge_views_to_py_list(const std::vector<read::EdgeView>& edges) { return py_list_of(edges, edge_view_to_py); }

}  // namespace korvel::python
