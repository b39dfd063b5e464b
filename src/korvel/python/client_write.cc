// Staging and commit: every write is given an LSN and queued in the session's pending batch;
// commit makes the batch durable.
#include <algorithm>

#include "korvel/python/args.h"
#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"
#include "korvel/python/value_convert.h"
#include "korvel/read/constraint_scan.h"
#include "korvel/read/process_caches.h"
#include "korvel/table/flush.h"

namespace korvel::python {
namespace {

// Reads one str parameter as a node id: TypeError for a non-str, ValueError for a bad UUID.
std::optional<core::NodeId> arg_node_id(PyObject* slot, std::string_view name) {
  auto text = arg_str(slot, name);
  if (!text) return std::nullopt;
  auto id = parse_uuid_arg(*text);
  if (!id) {
    raise(id.error());
    return std::nullopt;
  }
  return *id;
}

std::optional<core::PropertyMap> arg_properties(PyObject* slot) {
  PyObject* dict = arg_dict(slot, "properties");
  if (dict == nullptr) return std::nullopt;
  auto props = py_dict_to_properties(dict);
  if (!props) {
    raise(props.error());
    return std::nullopt;
  }
  return std::move(*props);
}

// `labels`: any sequence of str except a str itself, read in iteration order.
std::optional<std::vector<std::string>> arg_labels(PyObject* slot) {
  auto refuse = [&] {
    // A str is a sequence of str, but never a label list.
    std::string msg = "argument 'labels': '" + type_name_of(slot) + "' object cannot be converted to 'Sequence'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return std::nullopt;
  };
  if (PyUnicode_Check(slot) || !PySequence_Check(slot)) return refuse();
  Py_ssize_t n = PySequence_Size(slot);
  if (n < 0) {
    prefix_type_error("labels");
    return std::nullopt;
  }
  std::vector<std::string> labels;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(slot, i);
    if (item == nullptr) {
      prefix_type_error("labels");
      return std::nullopt;
    }
    auto text = arg_name(item, "labels");
    Py_DECREF(item);
    if (!text) return std::nullopt;
    labels.push_back(std::move(*text));
  }
  return labels;
}

using Staged = std::expected<void, ErrorValue>;

// The uniqueness rules of the schema, checked against committed and staged nodes other than `id`;
// a clash is a ValueError with the check's message.
Staged check_unique(const ClientRecord& client, storage::WriterSession& s, const core::NodeId& id,
                    std::span<const std::string> labels, const core::PropertyMap& props) {
  auto r = read::check_upsert_constraints(s, client.store, id, labels, props);
  if (!r) return std::unexpected(ErrorValue{ExcKind::ValueError, r.error()});
  return {};
}

// A node upsert with a whole label set: labels are stored by id, ascending (the order names were
// first interned), each once; the node's unique values are registered once it is staged.
core::StorageResult<void> stage_labelled_upsert(storage::WriterSession& s, const core::NodeId& id,
                                                const std::vector<std::string>& labels, const core::PropertyMap& props) {
  const std::uint64_t lsn = s.take_lsn();
  std::vector<std::uint32_t> ids;
  for (const auto& l : labels) ids.push_back(s.labels().intern(l));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  core::NodeWriteRecord record{props, 0, ids};
  KORVEL_ASSIGN_OR_RETURN(base::Bytes payload, record.to_json());
  KORVEL_TRY(s.stage_entry(storage::WalEntry{storage::MemKey::node(id), storage::WalOp::upsert(std::move(payload)), lsn}));
  std::vector<std::string> names;
  for (std::uint32_t label_id : ids) {
    if (auto name = s.labels().name(label_id)) names.emplace_back(*name);
  }
  s.unique_index().apply_node(id, names, props);
  return {};
}

PyObject* staged_or_raise(const Staged& result) {
  if (!result) {
    raise(result.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The client and the (edge_type, src, dst) key that both edge writes start with; `slots` receives
// every argument, the key's and any after it.
struct EdgeKeyArgs {
  ClientRecord* client;
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
};
std::optional<EdgeKeyArgs> edge_key_args(const ArgSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                                         std::span<PyObject*> slots) {
  if (!extract_args(spec, args, kwargs, slots)) return std::nullopt;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return std::nullopt;
  auto edge_type = arg_name(slots[0], "edge_type");
  if (!edge_type) return std::nullopt;
  auto src = arg_node_id(slots[1], "src");
  if (!src) return std::nullopt;
  auto dst = arg_node_id(slots[2], "dst");
  if (!dst) return std::nullopt;
  return EdgeKeyArgs{client, std::move(*edge_type), *src, *dst};
}

// Raises a failed staging or commit and returns null; None otherwise.
template <class R>
PyObject* none_or_raise(const R& result) {
  if (!result) {
    raise(storage_error(result.error().display()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

PyObject* client_upsert_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"label", "id", "properties"};
  static constexpr ArgSpec kSpec{"Client", "upsert_node", kParams, 3};
  PyObject* slots[3];
  if (!extract_args(kSpec, args, kwargs, slots)) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  auto label = arg_name(slots[0], "label");
  if (!label) return nullptr;
  auto id = arg_node_id(slots[1], "id");
  if (!id) return nullptr;
  auto props = arg_properties(slots[2]);
  if (!props) return nullptr;
  return staged_or_raise(with_session(*client, [&](storage::WriterSession& s) -> Staged {
    const std::string labels[] = {*label};
    KORVEL_TRY(check_unique(*client, s, *id, labels, *props));
    auto r = s.stage_node_upsert(*id, *label, core::NodeWriteRecord{std::move(*props), 0, {}});
    if (!r) return std::unexpected(storage_error(r.error().display()));
    return {};
  }));
}

PyObject* client_upsert_node_with_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"labels", "id", "properties"};
  static constexpr ArgSpec kSpec{"Client", "upsert_node_with_labels", kParams, 3};
  PyObject* slots[3];
  if (!extract_args(kSpec, args, kwargs, slots)) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  auto labels = arg_labels(slots[0]);
  if (!labels) return nullptr;
  auto id = arg_node_id(slots[1], "id");
  if (!id) return nullptr;
  auto props = arg_properties(slots[2]);
  if (!props) return nullptr;
  return staged_or_raise(with_session(*client, [&](storage::WriterSession& s) -> Staged {
    KORVEL_TRY(check_unique(*client, s, *id, *labels, *props));
    auto staged = stage_labelled_upsert(s, *id, *labels, *props);
    if (!staged) return std::unexpected(storage_error(staged.error().display()));
    return {};
  }));
}

PyObject* client_tombstone_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"label", "id"};
  static constexpr ArgSpec kSpec{"Client", "tombstone_node", kParams, 2};
  PyObject* slots[2];
  if (!extract_args(kSpec, args, kwargs, slots)) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  if (!arg_name(slots[0], "label")) return nullptr;  // checked, not used: a node is keyed by its id
  auto id = arg_node_id(slots[1], "id");
  if (!id) return nullptr;
  return none_or_raise(with_session(*client, [&](storage::WriterSession& s) -> core::StorageResult<void> {
    const std::uint64_t lsn = s.take_lsn();
    KORVEL_TRY(s.stage_entry(storage::WalEntry{storage::MemKey::node(*id), storage::WalOp::tombstone(), lsn}));
    s.unique_index().remove_node(*id);  // the node's unique values are free again
    return {};
  }));
}

PyObject* client_upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"edge_type", "src", "dst", "properties"};
  static constexpr ArgSpec kSpec{"Client", "upsert_edge", kParams, 4};
  PyObject* slots[4];
  auto key = edge_key_args(kSpec, self, args, kwargs, slots);
  if (!key) return nullptr;
  auto props = arg_properties(slots[3]);
  if (!props) return nullptr;
  return none_or_raise(with_session(*key->client, [&](storage::WriterSession& s) {
    return s.stage_edge_upsert(key->edge_type, key->src, key->dst, core::EdgeWriteRecord{std::move(*props), 0});
  }));
}

PyObject* client_tombstone_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"edge_type", "src", "dst"};
  static constexpr ArgSpec kSpec{"Client", "tombstone_edge", kParams, 3};
  PyObject* slots[3];
  auto key = edge_key_args(kSpec, self, args, kwargs, slots);
  if (!key) return nullptr;
  return none_or_raise(with_session(*key->client, [&](storage::WriterSession& s) {
    return s.stage_edge_tombstone(key->edge_type, key->src, key->dst);
  }));
}

PyObject* client_commit(PyObject* self, PyObject*) {
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  auto outcome = with_session(*client, [](storage::WriterSession& s) { return s.commit_batch(); });
  if (!outcome) {
    raise(storage_error(outcome.error().display()));
    return nullptr;
  }
  if (!*outcome) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong((*outcome)->last_lsn);
}

PyObject* client_flush(PyObject* self, PyObject*) {
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  auto outcome = with_session(*client, [&](storage::WriterSession& s) {
    const core::Schema schema = s.current().manifest.schema_;
    table::FlushReadHooks hooks;
    hooks.clear_table_memo = s.read_handles().clear_table_memo;
    // Entries of tables no longer listed go from this client's caches and the shared ones.
    hooks.prune_path_caches = [&](std::string_view root, const std::unordered_set<std::string>& live) {
      client->caches->prune(client->store.identity, root, live);
      if (auto shared = read::process_cache_set()) shared->prune(client->store.identity, root, live);
    };
    return table::flush_memtable(s, schema, hooks);
  });
  return none_or_raise(outcome);
}

}  // namespace korvel::python
