// Reads over one whole edge type: every live edge with its properties, the number of live edges,
// and the names of the edge types a snapshot may hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/storage_error.h"
#include "korvel/read/edge_view.h"

namespace korvel::read {

class Snapshot;

// Every live edge of `edge_type`, ascending by (src, dst): the memtable merged with the type's
// forward tables, each read whole. The read deadline is checked before each table fetch and
// before every 1024th record of a table.
core::StorageResult<std::vector<EdgeView>> scan_edge_type(const Snapshot& snapshot, std::string_view edge_type);

// The number of live edges of `edge_type`; reads no property and parses no record.
core::StorageResult<std::uint64_t> count_edges_of_type(const Snapshot& snapshot, std::string_view edge_type);

// Ascending byte-wise, each once: the types the schema declares, those of the memtable's edge
// entries (committed and staged, tombstones included) and the scopes of the edge tables.
std::vector<std::string> edge_types(const Snapshot& snapshot);

}  // namespace korvel::read
