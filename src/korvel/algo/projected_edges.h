// The edges of one type as a projection needs them: ends and weight only, read from the memtable
// and the type's forward tables in bulk, with no per-edge property map unless a table stores
// properties.
#pragma once

#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/storage_error.h"

namespace korvel::read {
class Snapshot;
}

namespace korvel::algo {

struct ProjectedEdge {
  core::NodeId src;
  core::NodeId dst;
  double weight;
};

// The `weight` property: a float as stored, an integer widened; anything else, or none, is 1.0.
double weight_of(const core::PropertyMap& properties);

// Every live edge of `edge_type`, ascending by (src, dst). Of the versions of one edge the one of
// greatest LSN wins, the memtable's, then the earlier table's, on a tie. The read deadline is
// checked before every 1024th record of a table.
core::StorageResult<std::vector<ProjectedEdge>> read_projected_edges(const read::Snapshot& snapshot,
                                                                     std::string_view edge_type);

}  // namespace korvel::algo
