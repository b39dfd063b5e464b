/*
 * Stores a whole memtable as one object per namespace and loads it back, leaving the byte layout
 * to the codec and reporting a failed get apart from bytes that do not decode.
 */
#include "korvel/storage/memtable_snapshot.h"

#include "korvel/base/result.h"

namespace korvel::storage {

core::StorageResult<void> write_memtable_snapshot(const NamespaceContext& ns, const Memtable& memtable,
                                                  std::uint64_t covered_lsn) {
  MemtableSnapshotWriter writer(covered_lsn, memtable.entry_count());
  for (const auto& [key, entry] : memtable.map()) writer.add(key, entry.lsn, entry.op);
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, std::move(writer).finish());
  auto put = ns.store->put(store::memtable_snapshot_path(ns.paths), std::move(bytes), store::Overwrite{});
  if (!put) return std::unexpected(object_store_error(put.error()));
  return {};
}

core::StorageResult<std::optional<MemtableSnapshot>> read_memtable_snapshot(const NamespaceContext& ns) {
  auto got = ns.store->get(store::memtable_snapshot_path(ns.paths));
  if (!got) {
    if (got.error().is_not_found()) return std::nullopt;
    return std::unexpected(object_store_error(got.error()));
  }
  auto snapshot = decode_memtable_snapshot(got->bytes);
  if (!snapshot) {
    // Takes the bare message out of an Invariant error; for another kind get_if gives null and the
    // display text serves.
    const auto* failure = snapshot.error().get_if<core::StorageError::Invariant>();
    return std::unexpected(core::StorageError::corrupted(store::memtable_snapshot_path(ns.paths).text(),
                                                         failure ? failure->message_ : snapshot.error().display()));
  }
  // The decoder returns an unknown version without entries; passed on, its covered LSN would make
  // recovery skip WAL records nothing has replayed.
  if (snapshot->version != kMemtableSnapshotVersion && snapshot->version != kMemtableSnapshotPlainVersion)
    return std::nullopt;
  return std::move(*snapshot);
}

}  // namespace korvel::storage
