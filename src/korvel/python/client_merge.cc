// Batch merges: a whole list of node or edge upserts staged under one hold of the session lock.
// Rows are converted and checked before the lock is taken; a call that fails stages nothing.
#include <fmt/format.h>

#include <unordered_map>

#include "korvel/core/property_names.h"
#include "korvel/read/constraint_scan.h"
#include "korvel/python/args.h"
#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"
#include "korvel/python/py_ref.h"
#include "korvel/python/value_convert.h"

namespace korvel::python {
namespace {

// One converted row, holding no Python objects, so staging it needs nothing from the caller's
// list.
struct MergeNodeRow {
  core::NodeId id;
  core::PropertyMap properties;
};
struct MergeEdgeRow {
  core::NodeId src;
  core::NodeId dst;
  core::PropertyMap properties;
};

// A failed conversion: a Python exception is pending.
struct Pending {};
// The error carries no detail of its own; whoever receives it just returns null and lets the
// pending exception surface.
template <class T>
using RowResult = std::expected<T, Pending>;

// Sets the exception and returns the marker in one step, for use inside std::unexpected.
Pending fail_value(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return {};
}

Pending fail(const ConvertError& e) {
  raise(e);
  return {};
}

// A UTF-8 str, or the interpreter's / the type check's error passing through unchanged.
RowResult<std::string> str_value(PyObject* obj) {
  // Checked explicitly so that the TypeError names the offending type. A str that cannot be
  // encoded as UTF-8, such as one with a lone surrogate, fails further down with the interpreter's
  // own error.
  if (!PyUnicode_Check(obj)) {
    std::string msg = "'" + type_name_of(obj) + "' object cannot be converted to 'PyString'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return std::unexpected(Pending{});
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) return std::unexpected(Pending{});
  return std::string(s, static_cast<std::size_t>(len));
}

RowResult<core::NodeId> uuid_value(const std::string& text) {
  auto id = parse_uuid_arg(text);
  if (!id) return std::unexpected(fail(id.error()));
  return *id;
}

// Every item of `row` but the `skip` keys, each value converted to a property value.
RowResult<core::PropertyMap> row_properties(PyObject* row, std::initializer_list<std::string_view> skip) {
  core::PropertyMap props;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its references, and a key that is not a str fails the whole call, not just
  // its own entry.
  while (PyDict_Next(row, &pos, &key, &value)) {
    auto name = str_value(key);
    if (!name) return std::unexpected(name.error());
    if (auto nul = nul_byte_error(*name, "property name")) {
      raise(*nul);
      return std::unexpected(Pending{});
    }
    // Skipped before conversion, so an identifier key never becomes a property as well.
    if (std::find(skip.begin(), skip.end(), *name) != skip.end()) continue;
    // Keeps the value alive through its conversion, whatever happens to the dict meanwhile.
    PyRef hold = PyRef::borrow(value);
    auto v = py_to_property_value(value);
    if (!v) return std::unexpected(fail(v.error()));
    props.insert_or_assign(std::move(*name), std::move(*v));
  }
  return props;
}

// Borrowed value of `key` in `dict`, or nullptr when absent.
PyObject* dict_item(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

// Converts a list of dicts to node rows and stops at the first bad one. Row numbers in the
// messages count from 0.
RowResult<std::vector<MergeNodeRow>> node_rows(PyObject* list) {
  std::vector<MergeNodeRow> rows;
  rows.reserve(static_cast<std::size_t>(PyList_Size(list)));
  // The size is read again for each row, so the index stays within the list even if it shrinks
  // during a conversion.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* row = PyList_GetItem(list, i);
    if (!PyDict_Check(row)) return std::unexpected(fail_value(fmt::format("row #{} is not a dict", i)));
    // The list only lends the row; this reference keeps it, and the values borrowed from it, in
    // place while it is read.
    PyRef hold = PyRef::borrow(row);
    PyObject* id_obj = dict_item(row, "id");
    if (id_obj == nullptr)
      return std::unexpected(fail_value(fmt::format("row #{} is missing the required 'id' key (UUID string)", i)));
    auto id_text = str_value(id_obj);
    if (!id_text) {
      // The conversion error is replaced by a ValueError that names the row; edge rows let theirs
      // through unchanged.
      PyErr_Clear();
      return std::unexpected(fail_value(fmt::format("row #{} 'id' is not a string", i)));
    }
    auto id = uuid_value(*id_text);
    if (!id) return std::unexpected(id.error());
    auto props = row_properties(row, {"id"});
    if (!props) return std::unexpected(props.error());
    rows.push_back({*id, std::move(*props)});
  }
  return rows;
}

// Works like node_rows, with two identifiers per row. Both keys are looked up before either is
// converted, so a missing 'dst' is reported ahead of a malformed 'src'.
RowResult<std::vector<MergeEdgeRow>> edge_rows(PyObject* list) {
  std::vector<MergeEdgeRow> rows;
  rows.reserve(static_cast<std::size_t>(PyList_Size(list)));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* row = PyList_GetItem(list, i);
    if (!PyDict_Check(row)) return std::unexpected(fail_value(fmt::format("row #{} is not a dict", i)));
    PyRef hold = PyRef::borrow(row);
    PyObject* src_obj = dict_item(row, "src");
    if (src_obj == nullptr) return std::unexpected(fail_value(fmt::format("row #{} is missing 'src'", i)));
    PyObject* dst_obj = dict_item(row, "dst");
    if (dst_obj == nullptr) return std::unexpected(fail_value(fmt::format("row #{} is missing 'dst'", i)));
    auto src_text = str_value(src_obj);
    if (!src_text) return std::unexpected(src_text.error());
    auto dst_text = str_value(dst_obj);
    if (!dst_text) return std::unexpected(dst_text.error());
    auto src = uuid_value(*src_text);
    if (!src) return std::unexpected(src.error());
    auto dst = uuid_value(*dst_text);
    if (!dst) return std::unexpected(dst.error());
    auto props = row_properties(row, {"src", "dst"});
    if (!props) return std::unexpected(props.error());
    rows.push_back({*src, *dst, std::move(*props)});
  }
  return rows;
}

// The properties of `label` declared unique in the session's schema, in declaration order.
std::vector<std::string> unique_property_names(const storage::WriterSession& s, std::string_view label) {
  std::vector<std::string> names;
  const core::LabelDef* def = core::find_label_def(s.current().manifest.schema_.labels_, label);
  // A label the schema does not declare has no unique properties, which leaves the check within
  // the batch with nothing to compare.
  if (def == nullptr) return names;
  for (const auto& p : def->properties_) {
    if (p.unique_) names.push_back(p.name_);
  }
  return names;
}

// The frame both merges share: convert every row before taking the lock, then stage them all
// under one hold of it. On any failure the batch is cut back to where the call found it, so a
// failed call leaves nothing of itself staged.
template <class ConvertRows, class StageRows>
PyObject* merge_method(const ArgSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                       ConvertRows&& convert_rows, StageRows&& stage_rows) {
  PyObject* slots[2];
  if (!extract_args(spec, args, kwargs, slots)) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  auto name = arg_name(slots[0], spec.params[0]);
  if (!name) return nullptr;
  PyObject* list = arg_list(slots[1], "rows");
  if (list == nullptr) return nullptr;
  // Conversion can fail on any row, and at this point nothing has been staged, so there is nothing
  // to undo.
  auto rows = convert_rows(list);
  if (!rows) return nullptr;
  auto staged = with_session(*client, [&](storage::WriterSession& s) {
    // Earlier calls may have left entries in the batch. With 10 staged beforehand and a failure
    // after two more, the batch is cut back to 10. Mark, staging and cut share one hold of the
    // lock, so no other holder's entries can land in between.
    const std::size_t mark = s.staged().size();
    std::expected<void, ErrorValue> result = stage_rows(s, client->store, *name, *rows);
    if (!result) s.truncate_staged(mark);
    return result;
  });
  if (!staged) {
    // The failure travels out of the locked section as a plain ErrorValue and becomes a Python
    // exception only here, after the lock is released.
    raise(staged.error());
    return nullptr;
  }
  // Counts the rows passed in, so two rows with the same id count as two.
  return PyLong_FromSize_t(rows->size());
}

std::expected<void, ErrorValue> stage_node_rows(storage::WriterSession& s, const read::StoreHandle& store,
                                                const std::string& label, const std::vector<MergeNodeRow>& rows) {
  // Read once, under the lock, and used for every row of the call.
  const auto unique_names = unique_property_names(s, label);
  // The separator keeps a name and its value apart: name "a" with text "bc" and name "ab" with
  // text "c" would otherwise share a key.
  std::unordered_map<std::string, core::NodeId> seen;  // "name\0debug text" -> id
  for (const auto& row : rows) {
    // The schema's constraints first (they see the rows staged before this one), then the rows of
    // this call among themselves.
    const std::string labels[] = {label};
    if (auto ok = read::check_upsert_constraints(s, store, row.id, labels, row.properties); !ok)
      return std::unexpected(ErrorValue{ExcKind::ValueError, ok.error()});
    for (const auto& name : unique_names) {
      auto it = row.properties.find(name);
      // A row that lacks the property claims no value, so any number of rows may leave it out.
      if (it == row.properties.end()) continue;
      const std::string text = it->second.debug();
      // try_emplace leaves an existing entry alone, so pos->second is the id of the first row that
      // had this value.
      auto [pos, inserted] = seen.try_emplace(name + '\0' + text, row.id);
      // The same id may repeat a value, since that is one node written twice. If id A and then id
      // B carry the same value, B's row fails and merge_method removes what was staged before it.
      if (!inserted && pos->second != row.id) {
        return std::unexpected(ErrorValue{
            ExcKind::ValueError,
            fmt::format("{}.{} = {} appears on two ids in the same merge_nodes batch (unique constraint)", label, name,
                        text)});
      }
    }
    // Staged before the next row is examined, because the constraint check of a later row has to
    // see this one.
    auto r = s.stage_node_upsert(row.id, label, core::NodeWriteRecord{row.properties, 0, {}});
    if (!r) return std::unexpected(storage_error(r.error().display()));
  }
  return {};
}

// Edges get no constraint check at this level, so the store goes unnamed; the parameter remains
// because merge_method calls both staging functions with the same arguments.
std::expected<void, ErrorValue> stage_edge_rows(storage::WriterSession& s, const read::StoreHandle&,
                                                const std::string& edge_type,
                                                const std::vector<MergeEdgeRow>& rows) {
  for (const auto& row : rows) {
    auto r = s.stage_edge_upsert(edge_type, row.src, row.dst, core::EdgeWriteRecord{row.properties, 0});
    // Returning at the first failure is enough, as the caller cuts off the edges already staged.
    if (!r) return std::unexpected(storage_error(r.error().display()));
  }
  return {};
}

}  // namespace

// Rows are dicts with an 'id' key, and the remaining items become properties. Returns the number
// of rows, or null with an exception set.
PyObject* client_merge_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"label", "rows"};
  static constexpr ArgSpec kSpec{"Client", "merge_nodes", kParams, 2};
  return merge_method(kSpec, self, args, kwargs, node_rows, stage_node_rows);
}

// As for nodes, but each row names its endpoints by 'src' and 'dst', and the edge type applies to
// the whole list.
PyObject* client_merge_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"edge_type", "rows"};
  static constexpr ArgSpec kSpec{"Client", "merge_edges", kParams, 2};
  return merge_method(kSpec, self, args, kwargs, edge_rows, stage_edge_rows);
}

}  // namespace korvel::python
