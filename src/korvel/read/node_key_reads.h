// Reads that need no property of a node (its presence, tombstone, labels, schema version, lsn)
// answered from the table's key side-car when it has one, without touching the table's pages.
#pragma once

#include <span>
#include <unordered_set>

#include "korvel/core/node_id.h"
#include "korvel/core/sst_descriptor.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/row_group_reads.h"

namespace korvel::read {

class Snapshot;

// Merges into `candidates` the rows of `pending` (ascending, the same ids as `remaining`) that the
// table's key side-car holds, as collect_table_candidates does with key columns only: with real
// lsns when `with_lsn`; without, ids whose rows the side-car's directory tells alone read no block
// and get lsn 0 (for a reader that meets one version of each id only). false, with nothing merged,
// when the table has no key side-car; a damaged one is Corrupted at its path.
core::StorageResult<bool> collect_key_candidates(const Snapshot& snapshot, const core::SstDescriptor& table,
                                                 std::span<const core::NodeId> pending,
                                                 const std::unordered_set<core::NodeId>& remaining,
                                                 NodeCandidates& candidates, bool with_lsn = true);

}  // namespace korvel::read
