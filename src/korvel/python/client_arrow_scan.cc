// scan_label_arrow: the nodes of a label as one pyarrow.Table. The scan is laid out by column, and
// the columns are built as Arrow arrays here and handed over whole; only a column whose values
// pyarrow must judge itself (mixed kinds, nested values) goes through Python values.
#include "korvel/base/parallel_for.h"
#include "korvel/python/args.h"
#include "korvel/python/arrow_export.h"
#include "korvel/python/arrow_export_py.h"
#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"
#include "korvel/python/value_convert.h"
#include "korvel/read/label_scan_columns.h"

namespace korvel::python {
namespace {

PyObject* text_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The Python value of a fixed cell, as the node dict of a scan shows it.
PyObject* fixed_cell_to_py(const read::LabelScanColumns& scan, std::size_t row, ScanColumnSource source) {
  const read::ScannedNode& node = scan.nodes[row];
  const read::LabelSet& labels = scan.label_sets[node.labels];
  switch (source) {
    case ScanColumnSource::Id: return text_to_py(node.id.to_string());
    case ScanColumnSource::Label: return text_to_py(labels.empty() ? std::string_view() : *labels.begin());
    case ScanColumnSource::Labels: {
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const auto& label : labels) {
        PyRef name = PyRef::steal(text_to_py(label));
        if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
      }
      return list.release();
    }
    case ScanColumnSource::Lsn: return PyLong_FromUnsignedLongLong(node.lsn);
    case ScanColumnSource::SchemaVersion: return PyLong_FromUnsignedLongLong(node.schema_version);
    case ScanColumnSource::Property: break;
  }
  Py_RETURN_NONE;
}

// pyarrow.array(<the column's Python values>): pyarrow infers the type and raises its own errors.
// `cells` is the property's column, null for a fixed column.
PyRef column_by_pyarrow(PyObject* pyarrow, const read::LabelScanColumns& scan, const ScanColumn& column,
                        const read::ScannedPropertyColumn* cells) {
  PyRef values = PyRef::steal(PyList_New(0));
  if (!values) return PyRef();
  // The property's value of each row, null where the row has none.
  std::vector<const core::PropertyValue*> stored(cells ? scan.nodes.size() : 0, nullptr);
  if (cells) read::for_each_cell(*cells, [&](std::size_t row, const core::PropertyValue& value) { stored[row] = &value; });
  for (std::size_t row = 0; row < scan.nodes.size(); ++row) {
    PyRef cell;
    if (!cells) {
      cell = PyRef::steal(fixed_cell_to_py(scan, row, column.source));
    } else if (stored[row] != nullptr) {
      cell = PyRef::steal(property_value_to_py(*stored[row]));
    } else {
      cell = PyRef::borrow(Py_None);
    }
    if (!cell || PyList_Append(values.get(), cell.get()) < 0) return PyRef();
  }
  return PyRef::steal(PyObject_CallMethod(pyarrow, "array", "O", values.get()));
}

PyObject* scan_to_table(const read::LabelScanColumns& scan) {
  PyRef pyarrow = import_pyarrow();
  if (!pyarrow) return nullptr;
  const std::vector<ScanColumn> columns = scan_columns_to_arrow(scan);
  PyRef arrays = PyRef::steal(PyList_New(0));
  PyRef names = PyRef::steal(PyList_New(0));
  if (!arrays || !names) return nullptr;
  std::size_t property = 0;  // property columns follow the fixed ones, in the scan's order
  for (const auto& column : columns) {
    const read::ScannedPropertyColumn* cells =
        column.source == ScanColumnSource::Property ? &scan.properties[property++] : nullptr;
    PyRef array = column.array ? array_to_pyarrow(pyarrow.get(), *column.array)
                               : column_by_pyarrow(pyarrow.get(), scan, column, cells);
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
  auto scan = with_session(*client, [&](storage::WriterSession& s) {
    return read::scan_label_columns(*client_snapshot(*client, s), *label);
  });
  if (!scan) {
    raise(storage_error(scan.error().display()));
    return nullptr;
  }
  PyObject* table = scan_to_table(*scan);
  // Freeing a large scan's cells takes a while; a pool worker does it while the caller goes on.
  base::compute_pool().post([dropped = std::move(*scan)] {});
  return table;
}

}  // namespace korvel::python
