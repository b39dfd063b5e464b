// Nodes read back by their row in a node table, for searches whose cached structures already know
// where each hit lives: no id search and no version merge, only the row groups holding the rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvel/core/storage_error.h"
#include "korvel/read/node_view.h"

namespace korvel::read {

class Snapshot;

// The rows `rows` (positions in the table, in any order, repeats allowed) of the node table at
// `position` of the manifest's table list, decoded as a lookup decodes them: labels, every
// property, LSN and schema version; a tombstone row gives no node. Row groups come from the
// decoded row-group cache, else from the derived cache, else from slices of the group kept in the
// row-group cache, else are decoded now. A group too large for the row-group cache is offered to
// the derived cache, which keeps it when there is room; when there is none, it is kept in the
// row-group cache as slices of consecutive rows that each fit there, so that a few rows read call
// after call (a search's winners) are not decoded with their whole group every time.
// Invariant "row {} is past the end of table {}" for a row the table does not have.
core::StorageResult<std::vector<NodeAnswer>> table_nodes_at(const Snapshot& snapshot, std::uint64_t position,
                                                            std::span<const std::uint64_t> rows);

}  // namespace korvel::read
