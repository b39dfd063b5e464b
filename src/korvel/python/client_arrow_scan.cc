// scan_label_arrow: the nodes of a label as one pyarrow.Table. Columns are built as Arrow arrays
// here and handed over whole; only a column whose values pyarrow must judge itself (mixed kinds,
// nested values) goes through Python values.
#include "korvel/python/args.h"
#include "korvel/python/arrow_export.h"
#include "korvel/python/arrow_export_py.h"
#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"
#include "korvel/python/value_convert.h"

namespace korvel::python {
namespace {

PyObject* text_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The Python value of one cell, as the node dict of a scan shows it.
PyObject* cell_to_py(const read::NodeView& view, const ScanColumn& column) {
  switch (column.source) {
    case ScanColumnSource::Id: return text_to_py(view.id.to_string());
    case ScanColumnSource::Label: return text_to_py(view.labels.empty() ? std::string_view() : *view.labels.begin());
    case ScanColumnSource::Labels: {
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const auto& label : view.labels) {
        PyRef name = PyRef::steal(text_to_py(label));
        if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
      }
      return list.release();
    }
    case ScanColumnSource::Lsn: return PyLong_FromUnsignedLongLong(view.lsn);
    case ScanColumnSource::SchemaVersion: return PyLong_FromUnsignedLongLong(view.schema_version);
    case ScanColumnSource::Property: {
      auto it = view.properties.find(column.name);
      if (it == view.properties.end()) Py_RETURN_NONE;
      return property_value_to_py(it->second);
    }
  }
  Py_RETURN_NONE;
}

// pyarrow.array(<the column's Python values>): pyarrow infers the type and raises its own errors.
PyRef column_by_pyarrow(PyObject* pyarrow, std::span<const read::NodeView> views, const ScanColumn& column) {
  PyRef values = PyRef::steal(PyList_New(0));
  if (!values) return PyRef();
  for (const auto& view : views) {
    PyRef cell = PyRef::steal(cell_to_py(view, column));
    if (!cell || PyList_Append(values.get(), cell.get()) < 0) return PyRef();
  }
  return PyRef::steal(PyObject_CallMethod(pyarrow, "array", "O", values.get()));
}

PyObject* views_to_table(std::span<const read::NodeView> views) {
  PyRef pyarrow = import_pyarrow();
  if (!pyarrow) return nullptr;
  const std::vector<ScanColumn> columns = scan_columns_to_arrow(views);
  PyRef arrays = PyRef::steal(PyList_New(0));
  PyRef names = PyRef::steal(PyList_New(0));
  if (!arrays || !names) return nullptr;
  for (const auto& column : columns) {
    PyRef array = column.array ? array_to_pyarrow(pyarrow.get(), *column.array)
                               : column_by_pyarrow(pyarrow.get(), views, column);
    if (!array || PyList_Append(arrays.get(), array.get()) < 0) return nullptr;
    PyRef name = PyRef::steal(text_to_py(column.name));
    if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }
  PyRef table_class = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!table_class) return nullptr;
  return PyObject_CallMethod(table_class.get(), "from_arrays", "OO", arrays.get(), names.get());
}

}  // namespace

PyObject* client_scan_label_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"label"};
  static constexpr ArgSpec kSpec{"Client", "scan_label_arrow", kParams, 1};
  PyObject* slots[1];
  if (!extract_args(kSpec, args, kwargs, slots)) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  auto label = arg_str(slots[0], "label");
  if (!label) return nullptr;
  auto views = with_session(*client, [&](storage::WriterSession& s) { return client_snapshot(*client, s)->scan_label(*label); });
  if (!views) {
    raise(storage_error(views.error().display()));
    return nullptr;
  }
  return views_to_table(*views);
}

}  // namespace korvel::python
