// Reads of committed data: point lookups, adjacency and scans, each under the session lock on a
// fresh snapshot that reads through the client's own caches.
#include "korvel/python/args.h"
#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"
#include "korvel/python/value_convert.h"
#include "korvel/python/view_convert.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/edge_scan.h"

namespace korvel::python {

// The session lock must be held: this takes the session's current state and may replace
// client.index and client.index_version, which have no guard of their own here. The index is built
// from the manifest's SST list and kept on the client, so reads at one manifest version share a
// single build.
std::unique_ptr<read::Snapshot> client_snapshot(ClientRecord& client, const storage::WriterSession& session) {
  storage::SnapshotState state = session.snapshot();
  // The first read finds no index and builds one. With an index made at manifest version 7, reads
  // at 7 reuse it; once the session reports 8, the next read rebuilds, since the old index covers
  // the SSTs of version 7.
  if (!client.index || client.index_version != state.manifest->version_) {
    client.index = read::SstIndex::build(state.manifest->ssts_);
    client.index_version = state.manifest->version_;
  }
  // `state` is moved from here, so the manifest reads above have to come first.
  auto snap = std::make_unique<read::Snapshot>(client.store, client.paths.object_path().text(), std::move(state),
                                               client.index);
  snap->set_caches(client.caches);
  return snap;
}

namespace {

// Runs `read(snapshot)` under the session lock; converts its value with `to_py` afterwards.
template <class Read, class ToPy>
PyObject* read_committed(ClientRecord& client, Read&& read, ToPy&& to_py) {
  // The snapshot is a temporary that dies at the end of the return statement, so what `read`
  // returns must not point into it.
  auto result = with_session(client, [&](storage::WriterSession& s) {
    return read(*client_snapshot(client, s));
  });
  if (!result) {
    raise(storage_error(result.error().display()));
    return nullptr;
  }
  // with_session has returned by now, so converting a long result does not lengthen the time the
  // session lock is held.
  return to_py(*result);
}

// The (name, id) arguments shared by lookup_node, out_edges and in_edges.
struct NameAndId {
  std::string name;
  core::NodeId id;
};
// Fills exactly two slots, so `spec` must declare two parameters. Their names come from
// `spec.params`, which lets one helper serve `label`/`id` as well as `edge_type`/`src`. An empty
// return means a Python exception is set.
std::optional<NameAndId> name_and_id(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  PyObject* slots[2];
  if (!extract_args(spec, args, kwargs, slots)) return std::nullopt;
  auto name = arg_str(slots[0], spec.params[0]);
  if (!name) return std::nullopt;
  auto text = arg_str(slots[1], spec.params[1]);
  if (!text) return std::nullopt;
  auto id = parse_uuid_arg(*text);
  if (!id) {
    raise(id.error());
    return std::nullopt;
  }
  return NameAndId{std::move(*name), *id};
}

// `dir` decides which end of the edge the id stands for: for an edge a -> b, Out with a and In
// with b both find it. Arguments and `self` are checked before the lock is taken, so a malformed
// call fails without waiting for it.
PyObject* edges_of(PyObject* self, PyObject* args, PyObject* kwargs, const ArgSpec& spec, read::EdgeDirection dir) {
  auto a = name_and_id(spec, args, kwargs);
  if (!a) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  return read_committed(
      *client, [&](const read::Snapshot& snap) { return read::edge_lookup_answer(snap, a->name, a->id, dir, true); },
      [](const read::EdgeAnswer& edges) { return edge_answer_to_py_list(edges); });
}

std::optional<std::string> one_name(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  PyObject* slots[1];
  if (!extract_args(spec, args, kwargs, slots)) return std::nullopt;
  return arg_str(slots[0], spec.params[0]);
}

}  // namespace

PyObject* client_lookup_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"label", "id"};
  static constexpr ArgSpec kSpec{"Client", "lookup_node", kParams, 2};
  auto a = name_and_id(kSpec, args, kwargs);
  if (!a) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  return read_committed(
      *client, [&](const read::Snapshot& snap) { return snap.lookup_node(a->name, a->id); },
      [](const read::NodeAnswer& node) -> PyObject* {
        // A node that is not found is an answer, not a failure: the caller gets None, while
        // storage errors were already raised in read_committed.
        if (!node) Py_RETURN_NONE;
        return node_view_to_py(*node);
      });
}

PyObject* client_out_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"edge_type", "src"};
  static constexpr ArgSpec kSpec{"Client", "out_edges", kParams, 2};
  return edges_of(self, args, kwargs, kSpec, read::EdgeDirection::Out);
}

PyObject* client_in_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"edge_type", "dst"};
  static constexpr ArgSpec kSpec{"Client", "in_edges", kParams, 2};
  return edges_of(self, args, kwargs, kSpec, read::EdgeDirection::In);
}

PyObject* client_scan_label(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"label"};
  static constexpr ArgSpec kSpec{"Client", "scan_label", kParams, 1};
  auto label = one_name(kSpec, args, kwargs);
  if (!label) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  return read_committed(
      *client, [&](const read::Snapshot& snap) { return snap.scan_label(*label); },
      [](const std::vector<read::NodeView>& nodes) { return node_views_to_py_list(nodes); });
}

PyObject* client_scan_edge_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"edge_type"};
  static constexpr ArgSpec kSpec{"Client", "scan_edge_type", kParams, 1};
  auto edge_type = one_name(kSpec, args, kwargs);
  if (!edge_type) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  return read_committed(
      *client, [&](const read::Snapshot& snap) { return read::scan_edge_type(snap, *edge_type); },
      [](const std::vector<read::EdgeView>& edges) { return edge_views_to_py_list(edges); });
}

// Takes no session lock. The counters are loaded one after another, so while reads are running the
// four numbers may not belong to the same instant.
PyObject* client_cache_stats(PyObject* self, PyObject*) {
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  const auto& stats = client->caches->stats();
  // Each `K` takes an unsigned long long from the variadic arguments, so the casts must stay: a
  // value of another width could be misread.
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(stats.sst_hits.load()),
                       static_cast<unsigned long long>(stats.sst_misses.load()),
                       static_cast<unsigned long long>(stats.sst_inserts.load()),
                       static_cast<unsigned long long>(client->caches->sst_usage()));
}

}  // namespace korvel::python
