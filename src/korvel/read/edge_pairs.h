// The live edges of one type as bare (source, destination) pairs: what counting paths over a whole
// edge type needs, without properties, record parsing or one lookup per node.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

class Snapshot;

using EdgePair = std::pair<core::NodeId, core::NodeId>;  // (src, dst)

// Every live edge of `edge_type`, ascending by (src, dst), each once: the memtable (committed, then
// staged) merged with the type's forward tables, the newest version of a pair winning as in
// `scan_edge_type`. The read deadline is checked before each table and every 65536th record.
core::StorageResult<std::vector<EdgePair>> live_edge_pairs(const Snapshot& snapshot, std::string_view edge_type);

// The one table whose entries are the live edges of `edge_type` as live_edge_pairs lists them,
// when nothing else holds any: no memtable edge of the type, one forward table, and no tombstone
// in it. Its entries can then be walked in parts side by side (table::EdgeSstReader). The caller
// still checks that the entries ascend; where they do not, live_edge_pairs decides.
core::StorageResult<std::optional<table::EdgeSstReader>> sole_edge_table(const Snapshot& snapshot,
                                                                         std::string_view edge_type);

}  // namespace korvel::read
