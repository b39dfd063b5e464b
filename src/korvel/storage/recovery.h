// Rebuilding the memtable at open: the memtable snapshot when it is newer than the table files,
// then every WAL record newer than the snapshot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvel/core/manifest.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/memtable.h"
#include "korvel/storage/namespace_context.h"

namespace korvel::storage {

struct Recovered {
  Memtable memtable;
  std::uint64_t next_lsn = 1;  // one above every LSN seen in the WAL, the snapshot and the tables
};

// The manifest's WAL segment descriptors, checked before any segment is skipped for a memtable
// snapshot: in sequence order each declared last LSN is not 0 and lies above the one before it.
// Open checks them before it takes the namespace over, so that a damaged manifest is not copied
// into the version the takeover installs.
core::StorageResult<void> check_wal_descriptors(const core::Manifest& manifest);

// Each segment is applied as the commit that wrote it applied its batch, so a batch of at least
// `run_min_ops` writes becomes a run again (tests lower it to reach runs with small segments).
core::StorageResult<Recovered> recover_memtable(const NamespaceContext& ns, const core::Manifest& manifest,
                                                std::size_t run_min_ops = Memtable::kRunMinOps);

// One above the highest segment object under wal/, or 1 when there is none. Segments no manifest
// names (failed commits, other writers) still push the number past them.
core::StorageResult<std::uint64_t> next_wal_sequence(const NamespaceContext& ns);

}  // namespace korvel::storage
