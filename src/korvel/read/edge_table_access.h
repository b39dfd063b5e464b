// Opened edge tables shared through the cache set, and the object path put on their errors.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/edge_view.h"

namespace korvel::table {
class EdgeSstReader;
struct EdgeLookup;
}

namespace korvel::read {

class Snapshot;

// The opened table at `path` (its object path text), through the snapshot's reader cache when it
// has a cache set; fetched (through the table-object cache, without a deadline check) and opened
// on a miss.
core::StorageResult<std::shared_ptr<const table::EdgeSstReader>> fetch_edge_reader(const Snapshot& snapshot,
                                                                                   const std::string& path);

// Called with the table's object path text, its opened reader and the node's run of edges there.
using EdgeTableVisit = std::function<core::StorageResult<void>(const std::string& path, const table::EdgeSstReader& reader,
                                                               const table::EdgeLookup& edges)>;

// Visits, in manifest order, every edge table of `edge_type` in `direction` whose key range covers
// `node`, whose bloom side-car allows it and which lists the node; the first error ends the walk.
core::StorageResult<void> for_each_edge_table_listing(const Snapshot& snapshot, std::string_view edge_type,
                                                      const core::NodeId& node, EdgeDirection direction,
                                                      const EdgeTableVisit& visit);

}  // namespace korvel::read
