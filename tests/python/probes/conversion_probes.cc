// The test-only module korvel._probes: functions that run one query-parameter value through the
// extension's conversions, so the conversion rules can be checked from Python directly. It is
// built beside _lib for the tests and never installed.
#include <algorithm>
#include <string>
#include <vector>

#include "korvel/python/dict_items.h"
#include "korvel/python/runtime_convert.h"

namespace korvel::python {
namespace {

// The runtime value's debug form, e.g. List([Integer(1), Float(2.5)]).
PyObject* param_debug(PyObject*, PyObject* value) {
  auto converted = py_to_runtime_value(value);
  if (!converted) {
    raise(converted.error());
    return nullptr;
  }
  return py_text(converted->debug());
}

// The value converted to a runtime value and back to Python.
PyObject* param_roundtrip(PyObject*, PyObject* value) {
  auto converted = py_to_runtime_value(value);
  if (!converted) {
    raise(converted.error());
    return nullptr;
  }
  return runtime_value_to_py(*converted);
}

// A node value (id text, labels, params-style properties) as Python sees it in a result.
PyObject* node_value_probe(PyObject*, PyObject* args) {
  const char* id_text = nullptr;
  PyObject* labels = nullptr;
  PyObject* properties = nullptr;
  if (!PyArg_ParseTuple(args, "sO!O!", &id_text, &PyList_Type, &labels, &PyDict_Type, &properties)) return nullptr;
  auto id = parse_uuid_arg(id_text);
  auto props = py_dict_to_params(properties);
  if (!id || !props) {
    raise(!id ? id.error() : props.error());
    return nullptr;
  }
  core::NodeValue node{*id, {}, std::move(*props)};
  for (Py_ssize_t i = 0; i < PyList_Size(labels); ++i) {
    auto label = dict_key_utf8(PyList_GetItem(labels, i));
    if (!label) {
      raise(label.error());
      return nullptr;
    }
    node.labels_.push_back(std::move(*label));
  }
  std::sort(node.labels_.begin(), node.labels_.end());
  node.labels_.erase(std::unique(node.labels_.begin(), node.labels_.end()), node.labels_.end());
  return runtime_value_to_py(core::RuntimeValue::node(std::move(node)));
}

// A relationship value as Python sees it in a result.
PyObject* rel_value_probe(PyObject*, PyObject* args) {
  const char* edge_type = nullptr;
  const char* src_text = nullptr;
  const char* dst_text = nullptr;
  PyObject* properties = nullptr;
  if (!PyArg_ParseTuple(args, "sssO!", &edge_type, &src_text, &dst_text, &PyDict_Type, &properties)) return nullptr;
  auto src = parse_uuid_arg(src_text);
  auto dst = parse_uuid_arg(dst_text);
  auto props = py_dict_to_params(properties);
  if (!src || !dst || !props) {
    raise(!src ? src.error() : !dst ? dst.error() : props.error());
    return nullptr;
  }
  return runtime_value_to_py(core::RuntimeValue::rel({edge_type, *src, *dst, std::move(*props)}));
}

// A row of params-style bindings shown for a column list.
PyObject* row_probe(PyObject*, PyObject* args) {
  PyObject* bindings = nullptr;
  PyObject* columns = nullptr;
  if (!PyArg_ParseTuple(args, "O!O!", &PyDict_Type, &bindings, &PyList_Type, &columns)) return nullptr;
  auto row = py_dict_to_params(bindings);
  if (!row) {
    raise(row.error());
    return nullptr;
  }
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PyList_Size(columns); ++i) {
    auto name = dict_key_utf8(PyList_GetItem(columns, i));
    if (!name) {
      raise(name.error());
      return nullptr;
    }
    names.push_back(std::move(*name));
  }
  return row_to_py_dict(core::Row(row->begin(), row->end()), names);
}

PyMethodDef kProbes[] = {
    {"_node_value_probe", node_value_probe, METH_VARARGS, "A node value as a query result shows it."},
    {"_rel_value_probe", rel_value_probe, METH_VARARGS, "A relationship value as a query result shows it."},
    {"_row_probe", row_probe, METH_VARARGS, "A row of bindings as a query result shows it for the given columns."},
    {"_param_debug", param_debug, METH_O, "The debug form of a value converted as a query parameter."},
    {"_param_roundtrip", param_roundtrip, METH_O, "A value converted as a query parameter and back to Python."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_probes", "Conversion probes for the tests of korvel._lib.", 0, kProbes,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace korvel::python

PyMODINIT_FUNC PyInit__probes() { return PyModule_Create2(&korvel::python::kModuleDef, PYTHON_ABI_VERSION); }
