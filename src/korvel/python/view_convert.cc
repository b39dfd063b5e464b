#include "korvel/python/view_convert.h"

#include <optional>
#include <ranges>
#include <string>

#include "korvel/python/dict_items.h"
#include "korvel/python/error_value.h"
#include "korvel/python/gc_pause.h"
#include "korvel/python/value_convert.h"

namespace korvel::python {

PyObject* node_view_to_py(const read::NodeView& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "id", py_id_text(node.id)) || !set_first_label_item(dict.get(), node.labels) ||
      !set_labels_item(dict.get(), node.labels) || !set_count_item(dict.get(), "lsn", node.lsn) ||
      !set_count_item(dict.get(), "schema_version", node.schema_version) ||
      !set_item(dict.get(), "properties", property_map_to_py(node.properties))) {
    return nullptr;
  }
  return dict.release();
}

namespace {

// An interned key, made on first use and kept: a list of many edges would otherwise make and
// intern each key once per edge.
PyObject* interned(PyObject*& slot, const char* text) {
  if (!slot) slot = PyUnicode_InternFromString(text);
  return slot;
}

bool set_key(PyObject* dict, PyObject*& slot, const char* text, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  PyObject* key = interned(slot, text);
  return owned && key && PyDict_SetItem(dict, key, owned.get()) == 0;
}

// Builds edge dicts, sharing the str of a type or end, and the int of an LSN, equal to the
// previous edge's (every edge of a lookup has one type and one end in common, and the edges of
// one commit one LSN), and the property names of every edge.
class EdgeDicts {
 public:
  PyObject* operator()(const read::EdgeView& edge) {
    static PyObject *type_key, *src_key, *dst_key, *lsn_key, *properties_key;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* type = shared(type_, type_text_, edge.edge_type, [&] { return py_text(edge.edge_type); });
    PyObject* src = shared(src_, src_id_, edge.src, [&] { return py_id_text(edge.src); });
    PyObject* dst = shared(dst_, dst_id_, edge.dst, [&] { return py_id_text(edge.dst); });
    PyObject* lsn = shared(lsn_, lsn_value_, edge.lsn, [&] { return PyLong_FromUnsignedLongLong(edge.lsn); });
    if (!set_key(dict.get(), type_key, "edge_type", type) || !set_key(dict.get(), src_key, "src", src) ||
        !set_key(dict.get(), dst_key, "dst", dst) || !set_key(dict.get(), lsn_key, "lsn", lsn) ||
        !set_key(dict.get(), properties_key, "properties", property_map_to_py(edge.properties, keys_))) {
      return nullptr;
    }
    return dict.release();
  }

 private:
  // A new reference to the str kept for `value`, made by `make` when `value` differs from the last.
  template <class Value, class Make>
  static PyObject* shared(PyRef& kept, std::optional<Value>& last, const Value& value, Make&& make) {
    if (!kept || last != value) {
      kept = PyRef::steal(make());
      if (!kept) return nullptr;
      last = value;
    }
    Py_INCREF(kept.get());
    return kept.get();
  }

  PyRef type_, src_, dst_, lsn_;
  std::optional<std::string> type_text_;
  std::optional<core::NodeId> src_id_, dst_id_;
  std::optional<std::uint64_t> lsn_value_;
  PropertyKeys keys_;
};

}  // namespace

PyObject* edge_view_to_py(const read::EdgeView& edge) { return EdgeDicts()(edge); }

PyObject* node_views_to_py_list(const std::vector<read::NodeView>& nodes) { return py_list_of(nodes, node_view_to_py); }
PyObject* edge_views_to_py_list(const std::vector<read::EdgeView>& edges) {
  GcPause pause;
  return py_list_of(edges, EdgeDicts());
}

PyObject* edge_answer_to_py_list(const read::EdgeAnswer& edges) {
  const auto* run = std::get_if<read::EdgeRun>(&edges);
  if (!run) return edge_views_to_py_list(std::get<std::vector<read::EdgeView>>(edges));
  GcPause pause;
  EdgeDicts dicts;
  return py_list_of(std::views::iota(std::size_t{0}, run->size()), [&](std::size_t i) -> PyObject* {
    auto view = run->view(i);
    if (!view) {
      raise(storage_error(view.error().display()));
      return nullptr;
    }
    return dicts(*view);
  });
}

}  // namespace korvel::python
