// Small builders for the dicts and lists the conversions hand to Python. Each returns false (or
// null) with the Python error pending when the interpreter cannot make an object.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "korvel/core/node_id.h"
#include "korvel/python/py.h"
#include "korvel/python/py_ref.h"

namespace korvel::python {

// A new str from UTF-8 text.
inline PyObject* py_text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A node id's text as a new str, formatted in place rather than through a std::string: ids are
// converted for every row that returns one.
inline PyObject* py_id_text(const core::NodeId& id) {
  char text[base::Uuid::kTextSize];
  id.uuid().write_text(text);
  return PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(sizeof text));
}

// A new bytes object with the same bytes.
template <class ByteRange>
PyObject* py_bytes(const ByteRange& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// dict[key] = value, taking over the new reference `value` (null: a failed call, passed on).
inline bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// dict[key] = an int made from an unsigned 64-bit count.
inline bool set_count_item(PyObject* dict, const char* key, std::uint64_t count) {
  return set_item(dict, key, PyLong_FromUnsignedLongLong(count));
}

// dict["labels"] = a new list of the label names in the given order.
template <class Labels>
bool set_labels_item(PyObject* dict, const Labels& labels) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return false;
  for (const auto& label : labels) {
    PyRef item = PyRef::steal(py_text(label));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return false;
  }
  return set_item(dict, "labels", list.release());
}

// dict["label"] = the first of the ordered labels, or the empty str.
template <class Labels>
bool set_first_label_item(PyObject* dict, const Labels& labels) {
  return set_item(dict, "label", py_text(labels.empty() ? std::string_view() : std::string_view(*labels.begin())));
}

// A new list of each(item) for every item, in order.
template <class Range, class Fn>
PyObject* py_list_of(const Range& items, Fn&& each) {
  // Made at its length and filled in place; a list left part filled by a failure holds nulls,
  // which its release skips.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return nullptr;
  Py_ssize_t at = 0;
  for (const auto& item : items) {
    PyObject* v = each(item);
    if (!v || PyList_SetItem(list.get(), at++, v) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace korvel::python
