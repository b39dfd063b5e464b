// The read view of one namespace at one manifest version: the memtable (and, for reads inside a
// write, the staged batch) laid over the level-0 tables the manifest lists. Every answer is
// last-write-wins by LSN and a tombstone hides what it covers. A snapshot never changes, so any
// number of reads may share it from any thread.
//
// The reads live in their own files: node lookups by id (node_lookup.cc), label scans
// (label_scan.cc), lookups by property value (property_lookup.cc), batch lookups
// (batch_lookup.cc, row_group_reads.cc) and the bloom probe (bloom_probe.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/base/result.h"
#include "korvel/core/manifest.h"
#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/cache_keys.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/node_cache.h"
#include "korvel/read/node_view.h"
#include "korvel/read/property_lookup_cache.h"
#include "korvel/read/property_predicate.h"
#include "korvel/read/sst_index.h"
#include "korvel/read/store_handle.h"
#include "korvel/storage/snapshot_state.h"

namespace korvel::core {
class RuntimeValue;
}  // namespace korvel::core

namespace korvel::read {

class AdjacencyCache;
struct NodeVersion;

// Tables of at least this many bytes are read by byte ranges instead of being fetched whole.
inline constexpr std::uint64_t kRangedReadThreshold = 16777216;

class Snapshot {
 public:
  // `prefix` is the namespace's object path text (root prefix and namespace). `index` is the
  // table index of the state's manifest when the caller keeps one per version; built otherwise.
  // The caches come from the state's handles.
  Snapshot(StoreHandle store, std::string prefix, storage::SnapshotState state,
           std::shared_ptr<const SstIndex> index = nullptr);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  const core::Manifest& manifest() const { return *state_.manifest; }
  const SstIndex& sst_index() const { return *index_; }
  const StoreHandle& store() const { return store_; }
  const std::string& prefix() const { return *prefix_; }
  bool sees_staged_writes() const { return state_.staged.has_value(); }
  // Some staged (uncommitted) entry lies over the committed view.
  bool sees_staged_entries() const { return state_.staged && !state_.staged->empty(); }
  std::size_t committed_memtable_entries() const { return state_.memtable.size(); }
  // No committed or staged entry lies over the manifest's tables.
  bool memtable_empty() const { return state_.memtable.empty() && (!state_.staged || state_.staged->empty()); }

  // The same manifest version's tables with nothing over them, read through the same table-file
  // caches (no node or adjacency cache, which may hold memtable versions).
  std::unique_ptr<Snapshot> tables_only() const;

  const std::shared_ptr<CacheSet>& caches() const { return caches_; }
  // A client reads through its own cache set.
  void set_caches(std::shared_ptr<CacheSet> caches) { caches_ = std::move(caches); }
  const std::shared_ptr<NodeCache>& node_cache() const { return node_cache_; }
  // Edge reads (edge_lookup.h and its neighbours) answer from it when present.
  const std::shared_ptr<AdjacencyCache>& adjacency_cache() const { return adjacency_cache_; }
  void set_adjacency_cache(std::shared_ptr<AdjacencyCache> cache) { adjacency_cache_ = std::move(cache); }
  const std::shared_ptr<const std::string>& shared_prefix() const { return prefix_; }
  const std::shared_ptr<PropertyLookupCache>& property_lookups() const { return property_lookups_; }
  std::uint64_t ranged_read_threshold() const { return ranged_read_threshold_; }
  void set_ranged_read_threshold(std::uint64_t bytes) { ranged_read_threshold_ = bytes; }

  // ---- The frame every read shares.

  // "{prefix}/{relative}": the object's path text and the key of its cache entries.
  std::string object_path_text(std::string_view relative) const;
  ObjectKey object_key(std::string_view relative) const { return ObjectKey{store_.identity, object_path_text(relative)}; }
  // A table object, after the read deadline check, through the table-object cache.
  core::StorageResult<base::Bytes> fetch_object(const core::SstDescriptor& table) const;
  // Any object by its path text, through the table-object cache; no deadline check.
  core::StorageResult<base::Bytes> fetch_object_bytes(const std::string& path_text) const;

  // Every memtable entry, committed ones first, then the staged ones, each in key order.
  template <class Fn>
  void for_each_memtable_entry(Fn&& fn) const {
    for (auto it = state_.memtable.begin(); it != state_.memtable.end(); ++it) fn(it.key(), it.value());
    if (state_.staged)
      for (auto it = state_.staged->begin(); it != state_.staged->end(); ++it) fn(it.key(), it.value());
  }
  // The memtable edges of `edge_type` (from `src` only, when given), committed ones first, then the
  // staged ones, each in key order: the same entries, in the same order, as the full walk filtered.
  template <class Fn>
  void for_each_memtable_edge(std::string_view edge_type, const core::NodeId* src, Fn&& fn) const {
    storage::for_each_edge_entry(state_.memtable, edge_type, src, fn);
    if (state_.staged) storage::for_each_edge_entry(*state_.staged, edge_type, src, fn);
  }
  // The edge types of the memtable's edge keys, committed ones first, then the staged ones, each
  // ascending (a type both hold comes twice): the types the full walk meets, found by seeks.
  template <class Fn>
  void for_each_memtable_edge_type(Fn&& fn) const {
    storage::for_each_edge_type(state_.memtable, fn);
    if (state_.staged) storage::for_each_edge_type(*state_.staged, fn);
  }
  // Whether the memtable, committed or staged, holds any edge entry (live or a tombstone) of
  // `edge_type`.
  bool memtable_has_edges_of(std::string_view edge_type) const {
    bool any = false;
    for_each_memtable_edge_type([&](std::string_view type) { any = any || type == edge_type; });
    return any;
  }
  // The memtable edges of `edge_type` into `dst`, committed ones first, then the staged ones, each
  // ascending by source: the same entries, in the same order, as the walk of the type filtered.
  template <class Fn>
  void for_each_memtable_edge_into(std::string_view edge_type, const core::NodeId& dst, Fn&& fn) const {
    storage::for_each_incoming_edge_entry(state_.memtable, edge_type, dst, fn);
    if (state_.staged) storage::for_each_incoming_edge_entry(*state_.staged, edge_type, dst, fn);
  }
  // Every node entry, committed ones first, then the staged ones, each ascending by id. Node keys
  // sort before every edge key, so each walk stops at the first edge.
  template <class Fn>
  void for_each_memtable_node(Fn&& fn) const {
    for_each_memtable_node_of(false, fn);
    for_each_memtable_node_of(true, fn);
  }
  // The same for the committed entries alone, or the staged ones alone.
  template <class Fn>
  void for_each_memtable_node_of(bool staged, Fn&& fn) const {
    if (staged && !state_.staged) return;
    const storage::MemMap& map = staged ? *state_.staged : state_.memtable;
    for (auto it = map.begin(); it != map.end(); ++it) {
      const auto* node = it.key().as_node();
      if (!node) return;
      fn(node->id, it.value());
    }
  }
  // Committed and staged entries, nodes and edges: a bound on the node entries.
  std::size_t memtable_entry_count() const {
    return state_.memtable.size() + (state_.staged ? state_.staged->size() : 0);
  }
  // The entry of a node as this snapshot sees it: the staged one wins on an equal or greater LSN.
  const storage::MemEntry* memtable_node_entry(const core::NodeId& id) const;
  // The committed and the staged entry of a node, either null when there is none.
  std::pair<const storage::MemEntry*, const storage::MemEntry*> memtable_node_entries(const core::NodeId& id) const;
  // The ids of the memtable node entries indexed under label id `label` (committed, then staged;
  // see MemMap::for_each_labelled): a superset of those whose entry carries the label now.
  template <class Fn>
  void for_each_memtable_labelled(std::uint32_t label, Fn&& fn) const {
    state_.memtable.for_each_labelled(label, fn);
    if (state_.staged) state_.staged->for_each_labelled(label, fn);
  }
  // The schema's definition of the label a table is scoped to, or one without properties.
  core::LabelDef label_def_for_scope(std::string_view scope) const;
  std::span<const std::string> label_dict() const { return state_.manifest->label_dict_.strings(); }

  // Decoded row groups kept by the snapshot itself when it has no cache set.
  std::shared_ptr<const DecodedRowGroup> row_group_memo_get(const RowGroupKey& key) const;
  void row_group_memo_put(RowGroupKey key, std::shared_ptr<const DecodedRowGroup> group) const;

  // ---- Node reads.

  // The node when it exists and carries `label`; memoised per snapshot and in the node cache.
  core::StorageResult<NodeAnswer> lookup_node(std::string_view label, const core::NodeId& id) const;
  // The newest version of the node whatever its labels, straight from the memtable and tables.
  core::StorageResult<NodeAnswer> lookup_node_by_id(const core::NodeId& id) const;
  // Whether a table's bloom side-car allows `key` (true without a side-car).
  core::StorageResult<bool> probe_bloom_sidecar(const core::SstDescriptor& table, const core::SstKey& key) const;
  // The same answer for a read of one key's edges before anything of the table is kept: the kept
  // filter when there is one, else the key's block alone (a table's filter runs to megabytes). Only
  // a block that rules the key out has the whole side-car read and checked, so that no unchecked
  // byte ever skips a table.
  core::StorageResult<bool> probe_bloom_block(const core::SstDescriptor& table, const core::SstKey& key) const;

  // Every live node carrying `label` (every live node without one), ascending by id, with the
  // projected properties (all without a projection) and passing every predicate.
  core::StorageResult<std::vector<NodeView>> scan_label(std::optional<std::string_view> label,
                                                        const std::optional<std::vector<std::string>>& projection,
                                                        std::span<const PropertyPredicate> predicates) const;
  core::StorageResult<std::vector<NodeView>> scan_label(std::string_view label) const {
    return scan_label(label, std::nullopt, {});
  }

  // The newest version of each of `ids` in the memtable and the node tables, read in one pass over
  // the tables (the versions lookup_node_by_id chooses one id at a time); an id no table holds is
  // missing, a deleted node's version holds no view. Nothing is memoised.
  core::StorageResult<std::unordered_map<core::NodeId, NodeVersion>> versions_by_id(
      std::span<const core::NodeId> ids) const;

  // One answer per id, in the order given; fills the memo and the node cache for all of them. The
  // answers hold only the properties named in `projection` (sorted; all without one); the memo and
  // the cache keep whole nodes. With `keys_only` (for an empty projection) the nodes neither memo
  // nor cache holds are read without their properties, from as little of each table as gives
  // their ids, labels and versions, and are kept in neither.
  core::StorageResult<std::vector<NodeAnswer>> batch_lookup_nodes(
      std::string_view label, std::span<const core::NodeId> ids,
      const std::optional<std::vector<std::string>>& projection = std::nullopt, bool keys_only = false) const;
  // The same answers, whole and shared with the memo and the node cache rather than copied: one per
  // id, in the order given, a repeated id sharing its answer.
  core::StorageResult<std::vector<SharedNodeAnswer>> batch_lookup_shared(std::string_view label,
                                                                         std::span<const core::NodeId> ids) const;
  // The labels of each id's node that carries `label`, read as the keys-only batch_lookup_nodes
  // reads them, without a view per node.
  core::StorageResult<NodeLabelLists> batch_lookup_labels(std::string_view label,
                                                          std::span<const core::NodeId> ids) const;

  // ---- Lookups by property value.

  // Every live node of `label` whose `property` equals `value`, ascending by id, each once. A text
  // value is answered from the equality-index side-cars when every table that may hold the label
  // has one for the property, or from the session's memo of a scan; anything else scans the label.
  core::StorageResult<std::vector<NodeView>> lookup_nodes_by_property(std::string_view label,
                                                                      std::string_view property,
                                                                      const core::RuntimeValue& value) const;
  // One node of `label` whose `property` equals `value`, for properties meant to be unique. A text
  // value is answered from the unique-index side-cars or from the session's value maps.
  core::StorageResult<NodeAnswer> lookup_node_by_property(std::string_view label, std::string_view property,
                                                          const core::RuntimeValue& value) const;

 private:
  struct MemoKey {
    std::string label;
    core::NodeId id;
    friend bool operator==(const MemoKey&, const MemoKey&) = default;
  };
  struct MemoKeyHash {
    std::size_t operator()(const MemoKey& k) const;
  };

  NodeCacheKey node_cache_key(std::string_view label, const core::NodeId& id) const;
  // The keys-only form of batch_lookup_nodes for a snapshot without memtable entries.
  core::StorageResult<std::vector<NodeAnswer>> batch_lookup_keys(std::string_view label,
                                                                 std::span<const core::NodeId> ids) const;
  // The keys-only form of batch_lookup_nodes over memtable entries: what memo and cache hold answers
  // from there, the rest is read without properties and kept in neither.
  core::StorageResult<std::vector<NodeAnswer>> batch_lookup_unkept_keys(std::string_view label,
                                                                        std::span<const core::NodeId> ids) const;
  // Every version of the `remaining` ids the memtable and the node tables hold (key columns only
  // with `keys_only`).
  core::StorageResult<std::unordered_map<core::NodeId, NodeVersion>> read_candidates(
      std::string_view label, std::unordered_set<core::NodeId>& remaining, bool keys_only) const;
  struct KeyBatch;
  // What batch_lookup_keys and batch_lookup_labels share: each distinct id's version.
  core::StorageResult<KeyBatch> read_key_batch(std::string_view label, std::span<const core::NodeId> ids) const;
  SharedNodeAnswer memo_get(const MemoKey& key) const;  // null when not memoised
  void memo_put(MemoKey key, SharedNodeAnswer answer) const;

  StoreHandle store_;
  std::shared_ptr<const std::string> prefix_;
  storage::SnapshotState state_;
  std::shared_ptr<const SstIndex> index_;
  std::shared_ptr<CacheSet> caches_;
  std::shared_ptr<NodeCache> node_cache_;
  std::shared_ptr<AdjacencyCache> adjacency_cache_;
  std::shared_ptr<PropertyLookupCache> property_lookups_;
  std::uint64_t ranged_read_threshold_ = kRangedReadThreshold;

  mutable std::mutex memo_mu_;
  mutable std::unordered_map<MemoKey, SharedNodeAnswer, MemoKeyHash> memo_;
  // Decoded row groups, kept here only when the snapshot has no cache set.
  mutable std::mutex row_group_memo_mu_;
  mutable std::unordered_map<RowGroupKey, std::shared_ptr<const DecodedRowGroup>, RowGroupKeyHash> row_group_memo_;
};

// Whether the node table at `position` of the manifest's table list may hold nodes of `label`:
// its scope names the label, or (unscoped) its label counts do not rule the label out.
bool node_table_may_hold_label(const core::Manifest& manifest, std::uint64_t position, std::string_view label);

}  // namespace korvel::read
