// What a writer session hands a read snapshot: its manifest, the published memtable view and,
// for a snapshot that must see its own uncommitted writes, an overlay of the current batch. The
// read layer wraps this in its Snapshot and owns the cache types; here they are opaque handles.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "korvel/core/interner.h"
#include "korvel/core/manifest.h"
#include "korvel/storage/memtable.h"
#include "korvel/storage/staged_batch.h"

namespace korvel::storage {

struct ReadHandles {
  std::shared_ptr<void> cache_set;        // table-object, row-group and path-keyed caches
  std::shared_ptr<void> node_cache;       // process-wide, when switched on
  std::shared_ptr<void> adjacency_cache;  // process-wide, when switched on
  std::shared_ptr<void> table_memo;       // the session's memo of lookups by property
  // Empties `table_memo`; the session calls it whenever newly committed state becomes visible,
  // since the memo's value maps would otherwise miss nodes committed after they were built.
  std::function<void()> clear_table_memo;
};

struct SnapshotState {
  std::shared_ptr<const core::Manifest> manifest;
  MemMap memtable;               // the committed view the snapshot was given
  std::optional<MemMap> staged;  // the batch at the time the snapshot was built, if any
  ReadHandles handles;
};

// The committed view: nothing staged is visible.
SnapshotState build_snapshot(std::shared_ptr<const core::Manifest> manifest, const MemMap& published,
                             const ReadHandles& handles);

// The committed view plus an overlay of `staged`, the last staged write of a key winning. Its
// manifest's label dictionary is `labels`, so labels interned by staged writes resolve. It carries
// the table-file caches only: a node cache, adjacency cache or memo could be filled from, or
// answer ahead of, writes that were never committed. With nothing staged it is build_snapshot.
SnapshotState build_snapshot_with_staged(std::shared_ptr<const core::Manifest> manifest, const core::Interner& labels,
                                         const MemMap& published, std::span<const StagedMemOp> staged,
                                         const ReadHandles& handles);

// The same from an overlay already built, over a manifest that already carries the session's
// label dictionary: nothing is copied, so taking one costs O(1).
SnapshotState build_overlay_snapshot(std::shared_ptr<const core::Manifest> manifest, const MemMap& published,
                                     const MemMap& overlay, const ReadHandles& handles);

}  // namespace korvel::storage
