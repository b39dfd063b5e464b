// Point lookups of one node by id: the per-snapshot memo, the process-wide node cache, then the
// memtable entry and every node table whose key range holds the id, newest LSN winning.
#include <fmt/format.h>

#include <array>

#include "korvel/core/profile.h"
#include "korvel/read/node_versions.h"
#include "korvel/read/snapshot.h"
#include "korvel/read/table_access.h"
#include "korvel/table/node_reader.h"

namespace korvel::read {

using core::StorageError;
using core::StorageResult;

namespace {

using IdList = std::array<table::NodeIdBytes, 1>;

// Answers a table from decoded row groups already cached, without any I/O. None when the
// metadata or one of the selected row groups is not cached.
StorageResult<std::optional<std::optional<NodeVersion>>> try_cached_row_groups(const Snapshot& snap,
                                                                                const core::SstDescriptor& table,
                                                                                const core::NodeId& id) {
  using Outcome = std::optional<std::optional<NodeVersion>>;
  const auto& caches = snap.caches();
  if (!caches) return Outcome{};
  const ObjectKey key = snap.object_key(table.path_);
  auto meta = caches->node_meta_get(key);
  if (!meta) return Outcome{};
  KORVEL_ASSIGN_OR_RETURN(std::vector<int> groups, table::select_row_groups_for_ids(*meta, IdList{id.bytes()}));
  std::vector<std::shared_ptr<const DecodedRowGroup>> decoded;
  for (int g : groups) {
    auto hit = caches->row_group_get(RowGroupKey{key.store, key.path, static_cast<std::uint64_t>(g)});
    if (!hit) return Outcome{};
    decoded.push_back(std::move(hit));
  }
  const core::LabelDef def = snap.label_def_for_scope(table.scope_);
  for (const auto& group : decoded) {
    KORVEL_ASSIGN_OR_RETURN(auto found, table::decode_node_batch(group->batches, def.properties_, id.bytes(),
                                                                 snap.label_dict(), table.scope_));
    if (auto version = version_from_table(std::move(found))) return Outcome{std::move(version)};
  }
  return Outcome{std::optional<NodeVersion>{}};
}

StorageResult<std::optional<NodeVersion>> read_whole(const Snapshot& snap, const core::SstDescriptor& table,
                                                     const core::LabelDef& def, base::Bytes bytes,
                                                     const core::NodeId& id) {
  KORVEL_ASSIGN_OR_RETURN(table::OpenedNodeSst opened, table::open_node_sst(def, std::move(bytes)));
  KORVEL_ASSIGN_OR_RETURN(auto found, table::read_node_sst_rows(opened, def.properties_, id.bytes(),
                                                                snap.label_dict(), table.scope_));
  return version_from_table(std::move(found));
}

StorageResult<std::optional<NodeVersion>> read_ranged(const Snapshot& snap, const core::SstDescriptor& table,
                                                      const core::LabelDef& def, const core::NodeId& id) {
  const auto& caches = snap.caches();
  const ObjectKey key = snap.object_key(table.path_);
  if (caches) {
    if (auto bytes = caches->sst_get(key)) return read_whole(snap, table, def, std::move(*bytes), id);
  }
  auto reader = ranged_reader(snap, key.path, table, caches ? caches->node_meta_get(key) : nullptr);
  auto meta = reader.get_metadata();
  if (!meta)
    return std::unexpected(
        StorageError::invariant(fmt::format("parquet open async {}: {}", key.path, meta.error().display())));
  KORVEL_TRY(check_ranged_column_count(**meta, def, key.path));
  KORVEL_ASSIGN_OR_RETURN(std::vector<int> groups, table::select_row_groups_for_ids(**meta, IdList{id.bytes()}));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  if (!groups.empty()) {
    auto read = table::NodeSstObjectReader(snap.store().store, reader.path(), table.size_bytes_, *meta)
                    .read_row_groups(groups, std::nullopt);
    if (!read)
      return std::unexpected(StorageError::invariant(
          fmt::format("parquet stream collect async {}: {}", key.path, read.error().display())));
    batches = std::move(*read);
  }
  if (caches) caches->node_meta_insert(key, *meta);
  KORVEL_ASSIGN_OR_RETURN(auto found,
                          table::decode_node_batch(batches, def.properties_, id.bytes(), snap.label_dict(), table.scope_));
  return version_from_table(std::move(found));
}

StorageResult<std::optional<NodeVersion>> read_table(const Snapshot& snap, const core::SstDescriptor& table,
                                                     const core::NodeId& id) {
  KORVEL_ASSIGN_OR_RETURN(auto cached, try_cached_row_groups(snap, table, id));
  if (cached) return std::move(*cached);
  KORVEL_ASSIGN_OR_RETURN(bool maybe, snap.probe_bloom_sidecar(table, id.bytes()));
  if (!maybe) return std::optional<NodeVersion>{};
  const core::LabelDef def = snap.label_def_for_scope(table.scope_);
  if (read_by_ranges(snap, table)) return read_ranged(snap, table, def, id);
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snap.fetch_object(table));
  return read_whole(snap, table, def, std::move(bytes), id);
}

}  // namespace

StorageResult<NodeAnswer> Snapshot::lookup_node_by_id(const core::NodeId& id) const {
  core::ScopedProfileSpan span("Snapshot::lookup_node_by_id");
  std::optional<NodeVersion> candidate;
  if (const storage::MemEntry* entry = memtable_node_entry(id)) {
    KORVEL_ASSIGN_OR_RETURN(NodeVersion version, version_from_memtable(id, *entry, label_dict()));
    candidate = std::move(version);
  }
  const auto& ssts = manifest().ssts_;
  for (std::uint64_t position : index_->node_ssts_covering(id.bytes())) {
    KORVEL_ASSIGN_OR_RETURN(auto found, read_table(*this, ssts[position], id));
    if (found) merge_newer(candidate, std::move(*found));
  }
  if (!candidate) return NodeAnswer{};
  return std::move(candidate->view);
}

StorageResult<NodeAnswer> Snapshot::lookup_node(std::string_view label, const core::NodeId& id) const {
  core::ScopedProfileSpan span("Snapshot::lookup_node");
  MemoKey memo_key{std::string(label), id};
  if (auto memoised = memo_get(memo_key)) {
    core::record_profile_sample("Snapshot::lookup_node.l1_hit", 0);
    return std::move(*memoised);
  }
  if (node_cache_) {
    if (auto cached = node_cache_->get(node_cache_key(label, id))) {
      core::record_profile_sample("Snapshot::lookup_node.l2_hit", 0);
      memo_put(std::move(memo_key), *cached);
      return std::move(*cached);
    }
  }
  KORVEL_ASSIGN_OR_RETURN(NodeAnswer answer, lookup_node_by_id(id));
  if (answer && !answer->has_label(label)) answer.reset();
  memo_put(std::move(memo_key), answer);
  if (node_cache_) node_cache_->insert(node_cache_key(label, id), answer);
  return answer;
}

}  // namespace korvel::read
