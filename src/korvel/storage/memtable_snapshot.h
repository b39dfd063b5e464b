// memtable_snapshot.bin in the store: written every so many commits, read once per open so that
// recovery replays only the WAL records newer than it.
#pragma once

#include <cstdint>
#include <optional>

#include "korvel/core/storage_error.h"
#include "korvel/storage/memtable.h"
#include "korvel/storage/memtable_snapshot_codec.h"
#include "korvel/storage/namespace_context.h"

namespace korvel::storage {

// Replaces the object with every entry of `memtable`, complete up to `covered_lsn`.
core::StorageResult<void> write_memtable_snapshot(const NamespaceContext& ns, const Memtable& memtable,
                                                  std::uint64_t covered_lsn);

// None when there is no object or it carries a format version this reader does not know. An
// object that fails its checksum or does not decode is Corrupted at its key (recovery then passes
// it over for the WAL); a failed get is ObjectStore.
core::StorageResult<std::optional<MemtableSnapshot>> read_memtable_snapshot(const NamespaceContext& ns);

}  // namespace korvel::storage
