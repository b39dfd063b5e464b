/*
 * Builds the state a snapshot reads from; staged ops are first folded into a map, then take the
 * same path as a ready-made overlay.
 */
#include "korvel/storage/snapshot_state.h"

#include <utility>

namespace korvel::storage {

SnapshotState build_snapshot(std::shared_ptr<const core::Manifest> manifest, const MemMap& published,
                             const ReadHandles& handles) {
  return SnapshotState{std::move(manifest), published, std::nullopt, handles};
}

SnapshotState build_snapshot_with_staged(std::shared_ptr<const core::Manifest> manifest, const core::Interner& labels,
                                         const MemMap& published, std::span<const StagedMemOp> staged,
                                         const ReadHandles& handles) {
  // Leaving here spares the manifest copy and keeps `staged` disengaged, with every handle passed
  // on.
  if (staged.empty()) return build_snapshot(std::move(manifest), published, handles);
  MemMap overlay;
  for (const StagedMemOp& op : staged) overlay.insert(op.key, MemEntry{op.op, op.lsn});
  // The manifest is shared and const, so the session's labels go into a private copy and its other
  // holders see no change.
  auto with_labels = std::make_shared<core::Manifest>(*manifest);
  with_labels->label_dict_ = labels;
  return build_overlay_snapshot(std::move(with_labels), published, overlay, handles);
}

SnapshotState build_overlay_snapshot(std::shared_ptr<const core::Manifest> manifest, const MemMap& published,
                                     const MemMap& overlay, const ReadHandles& handles) {
  // Starts from empty handles, so a field later added to ReadHandles stays unset here unless
  // copied explicitly.
  ReadHandles table_caches_only;
  table_caches_only.cache_set = handles.cache_set;
  return SnapshotState{std::move(manifest), published, overlay, std::move(table_caches_only)};
}

}  // namespace korvel::storage
