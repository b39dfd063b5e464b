// The staging operations of a writer session.
#include <span>
#include <string>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/storage/writer_session.h"

namespace korvel::storage {

// Encodes a record carrying the interned label id and stages the JSON under the node's key. The
// unique index is touched last, once stage_entry has succeeded, so an upsert that fails to encode
// or stage leaves the index describing the entries that were really staged.
core::StorageResult<std::uint64_t> WriterSession::stage_node_upsert(const core::NodeId& node_id,
                                                                    std::string_view label,
                                                                    const core::NodeWriteRecord& record) {
  const std::uint64_t lsn = take_lsn();
  // Interned even when a later step fails; ids are never handed back.
  const std::uint32_t label_id = labels_.intern(label);
  // Only the properties and schema version come from the caller's record. The third member is
  // built from `label_id` alone, so whatever the caller's record holds there is not written.
  const core::NodeWriteRecord staged{record.properties_, record.schema_version_, {label_id}};
  KORVEL_ASSIGN_OR_RETURN(base::Bytes payload, staged.to_json());
  KORVEL_TRY(stage_entry(WalEntry{MemKey::node(node_id), WalOp::upsert(std::move(payload)), lsn}));
  // Only the entries the uniqueness checks created are updated; the node carries `label` alone.
  const std::string label_name(label);
  unique_index_->apply_node(node_id, std::span(&label_name, 1), record.properties_);
  return lsn;
}

// The payload is staged as given, and `properties` serves only the unique index. The caller must
// pass the same properties the payload encodes, or the index would answer for values the entry
// does not hold.
core::StorageResult<std::uint64_t> WriterSession::stage_encoded_node_upsert(const core::NodeId& node_id,
                                                                            std::string_view label,
                                                                            base::Bytes payload,
                                                                            const core::PropertyMap& properties) {
  const std::uint64_t lsn = take_lsn();
  // The returned id is not needed here. The call makes sure the dictionary knows the label,
  // because snapshot_with_staged() copies that dictionary into the manifest it hands out.
  labels_.intern(label);
  KORVEL_TRY(stage_entry(WalEntry{MemKey::node(node_id), WalOp::upsert(std::move(payload)), lsn}));
  const std::string label_name(label);
  unique_index_->apply_node(node_id, std::span(&label_name, 1), properties);
  return lsn;
}

// Edges never touch the unique index, which covers node labels only, so staging the entry is the
// whole job.
core::StorageResult<std::uint64_t> WriterSession::stage_encoded_edge_upsert(std::string_view edge_type,
                                                                            const core::NodeId& src,
                                                                            const core::NodeId& dst,
                                                                            base::Bytes payload) {
  const std::uint64_t lsn = take_lsn();
  KORVEL_TRY(stage_entry(WalEntry{MemKey::edge(std::string(edge_type), src, dst), WalOp::upsert(std::move(payload)), lsn}));
  return lsn;
}

core::StorageResult<std::uint64_t> WriterSession::stage_edge_upsert(std::string_view edge_type,
                                                                    const core::NodeId& src, const core::NodeId& dst,
                                                                    const core::EdgeWriteRecord& record) {
  const std::uint64_t lsn = take_lsn();
  // Encoding comes before staging, so a record that cannot be encoded adds nothing to the batch.
  KORVEL_ASSIGN_OR_RETURN(base::Bytes payload, record.to_json());
  KORVEL_TRY(stage_entry(WalEntry{MemKey::edge(std::string(edge_type), src, dst), WalOp::upsert(std::move(payload)), lsn}));
  return lsn;
}

core::StorageResult<std::uint64_t> WriterSession::stage_edge_tombstone(std::string_view edge_type,
                                                                       const core::NodeId& src,
                                                                       const core::NodeId& dst) {
  const std::uint64_t lsn = take_lsn();
  KORVEL_TRY(stage_entry(WalEntry{MemKey::edge(std::string(edge_type), src, dst), WalOp::tombstone(), lsn}));
  return lsn;
}

// Leaves the staged batch out: a caller that must see its own pending writes needs
// snapshot_with_staged().
SnapshotState WriterSession::snapshot() const {
  settle_memtable();
  return build_snapshot(manifest_view_, published_, read_handles_);
}

SnapshotState WriterSession::snapshot_with_staged() const {
  settle_memtable();
  if (batch_.empty()) return build_snapshot(manifest_view_, published_, read_handles_);
  // The labelled manifest is cached until its base or the label count changes. The count is enough
  // because ids are never handed back: with 5 labels cached, interning a sixth gives 5 against 6
  // and forces a new copy, while interning a known label keeps the cached one.
  if (!staged_manifest_ || staged_manifest_base_ != manifest_view_ || staged_manifest_labels_ != labels_.size()) {
    auto with_labels = std::make_shared<core::Manifest>(*manifest_view_);
    with_labels->label_dict_ = labels_;
    staged_manifest_ = std::move(with_labels);
    staged_manifest_base_ = manifest_view_;
    staged_manifest_labels_ = labels_.size();
  }
  return build_overlay_snapshot(staged_manifest_, published_, staged_overlay(), read_handles_);
}

// Extends a cached map instead of replaying the whole batch. If it covers 10 operations and 3 more
// were staged, only those at index 10, 11 and 12 are inserted. The reference is to the cache
// itself, so a later call can change what it shows.
const MemMap& WriterSession::staged_overlay() const {
  // A new generation means the covered prefix may no longer match the batch. The size test also
  // keeps the subspan offset below within the batch.
  if (overlay_generation_ != batch_.generation() || overlay_covers_ > batch_.size()) {
    staged_overlay_ = MemMap{};
    overlay_covers_ = 0;
    overlay_generation_ = batch_.generation();
  }
  const std::span<const StagedMemOp> fresh = std::span(batch_.mem_ops()).subspan(overlay_covers_);
  // A long run is put in key order (one walk over the tree); a short one as it comes.
  constexpr std::size_t kSortedRun = 64;
  if (fresh.size() >= kSortedRun) {
    std::vector<IncomingKey> incoming;
    for (const std::size_t i : staged_key_order(fresh))
      staged_overlay_.insert(fresh[i].key, MemEntry{fresh[i].op, fresh[i].lsn}, &incoming);
    staged_overlay_.add_incoming(std::move(incoming));
  } else {
    for (const StagedMemOp& op : fresh) staged_overlay_.insert(op.key, MemEntry{op.op, op.lsn});
  }
  overlay_covers_ = batch_.size();
  return staged_overlay_;
}

// Keeps the first `size` operations. The index cannot undo single writes, so it is dropped whole
// and rebuilt by later probes; the overlay is left to the checks in staged_overlay().
void WriterSession::truncate_staged(std::size_t size) {
  if (size >= batch_.size()) return;
  batch_.truncate(size);
  unique_index_->clear();
}

void WriterSession::rollback_to(const StagedSavepoint& savepoint) {
  if (savepoint.size >= batch_.size()) return;
  batch_.truncate(savepoint.size);
  // The saved map, its coverage and the generation belong together. The generation is read after
  // the truncation, so the next staged_overlay() accepts the restored map: going back from 9
  // operations to 4, it resumes at index 4.
  staged_overlay_ = savepoint.overlay;
  overlay_covers_ = savepoint.size;
  overlay_generation_ = batch_.generation();
  unique_index_->clear();
}

// Looks up the first name only, even when several are given, and returns a copy of the definition,
// so the result does not depend on the label definition staying alive.
std::optional<core::PropertyDefRepr> find_property_def(const core::LabelDef* label_def,
                                                       std::span<const std::string> names) {
  if (!label_def || names.empty()) return std::nullopt;
  for (const auto& def : label_def->properties_)
    if (def.name_ == names.front()) return def;
  return std::nullopt;
}

}  // namespace korvel::storage
