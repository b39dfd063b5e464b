// Point lookups of one node by id: the per-snapshot memo, the process-wide node cache, then the
// memtable entry and every node table whose key range holds the id, newest LSN winning.
#include <fmt/format.h>

#include <array>

#include "korvel/core/profile.h"
#include "korvel/read/node_versions.h"
#include "korvel/read/row_group_reads.h"
#include "korvel/read/snapshot.h"
#include "korvel/read/table_access.h"
#include "korvel/table/node_checksum.h"
#include "korvel/table/node_reader.h"
#include "korvel/table/ranged_reader.h"

namespace korvel::read {

using core::StorageError;
using core::StorageResult;

namespace {

using IdList = std::array<table::NodeIdBytes, 1>;

// The table's metadata from the caches, or read now: the whole object (opened against the label's
// columns) or the footer by ranges (its column count checked), and kept. `whole` records what was
// learnt of the object on the way.
StorageResult<std::shared_ptr<const table::NodeSstMetadata>> checked_metadata(const Snapshot& snap,
                                                                            const core::SstDescriptor& table,
                                                                            const core::LabelDef& def,
                                                                            const ObjectKey& key,
                                                                            WholeObject& whole) {
  const auto& caches = snap.caches();
  if (caches) {
    if (auto hit = caches->node_meta_get(key)) return hit;
  }
  KORVEL_TRY(take_whole_object(snap, table, key, whole));
  std::shared_ptr<const table::NodeSstMetadata> meta;
  if (whole.bytes) {
    KORVEL_ASSIGN_OR_RETURN(table::OpenedNodeSst opened, table::open_node_sst(def, *whole.bytes, key.path));
    KORVEL_ASSIGN_OR_RETURN(meta, parse_node_table_footer(opened.bytes_, key.path));
  } else {
    auto loaded = ranged_reader(snap, key.path, table, nullptr).get_metadata();
    if (!loaded)
      return std::unexpected(table::node_table_read_error(fmt::format("parquet open async {}", key.path),
                                                          loaded.error().display(), key.path));
    KORVEL_TRY(check_ranged_column_count(**loaded, def, key.path));
    meta = std::move(*loaded);
  }
  if (caches) caches->node_meta_insert(key, meta);
  return meta;
}

// Answers from the decoded row groups that may hold the id; those not cached yet are decoded once
// and kept, so that the next lookup of any id they hold is answered from memory.
StorageResult<std::optional<NodeVersion>> read_and_keep(const Snapshot& snap, const core::SstDescriptor& table,
                                                        const core::NodeId& id) {
  const core::LabelDef def = snap.label_def_for_scope(table.scope_);
  const ObjectKey key = snap.object_key(table.path_);
  WholeObject whole;
  KORVEL_ASSIGN_OR_RETURN(auto meta, checked_metadata(snap, table, def, key, whole));
  auto chosen = table::select_row_groups_for_ids(*meta, IdList{id.bytes()});
  if (!chosen) return std::unexpected(core::at_object(std::move(chosen).error(), key.path));
  std::vector<int> groups = std::move(*chosen);
  for (int g : groups) {
    // A group decoded before answers from memory. Otherwise a table read by ranges, or a large
    // group, gives only the pages holding the row, and nothing is kept (the node cache keeps the
    // answer), until the group has been asked for often enough to be decoded whole and kept; a
    // small group of a table held whole is cheap to decode and keep.
    std::shared_ptr<const DecodedRowGroup> group = cached_row_group(snap, key, g);
    std::optional<Batches> row;
    if (!group && read_from_pages(snap, table, key, *meta, g)) {
      const PageRead read{g, {id.bytes()}};
      KORVEL_ASSIGN_OR_RETURN(auto rows, rows_from_pages(snap, table, def, key, meta, std::span(&read, 1), whole));
      row = std::move(rows.front());
    }
    if (!group && !row) {
      KORVEL_ASSIGN_OR_RETURN(auto kept, kept_row_groups(snap, table, def, key, meta, std::span(&g, 1), whole));
      group = kept.front();
    }
    KORVEL_ASSIGN_OR_RETURN(auto found, table::decode_node_batch(group ? group->batches : *row, def.properties_,
                                                                 id.bytes(), snap.label_dict(), table.scope_));
    if (auto version = version_from_table(std::move(found))) return version;
  }
  return std::optional<NodeVersion>{};
}

// Out of line: inlined into its caller, the empty optional it returns leads GCC (debug preset) to
// warn of its payload being read uninitialised when the caller destroys it; it never is.
[[gnu::noinline]] StorageResult<std::optional<NodeVersion>> read_table(const Snapshot& snap,
                                                                       const core::SstDescriptor& table,
                                                                       const core::NodeId& id) {
  // The bloom probe first: an absent id then costs no row-group search at all.
  KORVEL_ASSIGN_OR_RETURN(bool maybe, snap.probe_bloom_sidecar(table, id.bytes()));
  if (!maybe) return std::optional<NodeVersion>{};
  return read_and_keep(snap, table, id);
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
  if (SharedNodeAnswer memoised = memo_get(memo_key)) {
    core::record_profile_sample("Snapshot::lookup_node.l1_hit", 0);
    return *memoised;
  }
  if (node_cache_) {
    if (SharedNodeAnswer cached = node_cache_->get(node_cache_key(label, id))) {
      core::record_profile_sample("Snapshot::lookup_node.l2_hit", 0);
      memo_put(std::move(memo_key), cached);
      return *cached;
    }
  }
  KORVEL_ASSIGN_OR_RETURN(NodeAnswer answer, lookup_node_by_id(id));
  if (answer && !answer->has_label(label)) answer.reset();
  auto shared = std::make_shared<const NodeAnswer>(answer);
  memo_put(std::move(memo_key), shared);
  if (node_cache_) node_cache_->insert(node_cache_key(label, id), std::move(shared));
  return answer;
}

}  // namespace korvel::read
