// A whole edge table read straight into columns, in edge order: what a full scan yields, without
// an entry per edge, for building in-memory adjacency.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/table/edge_errors.h"

namespace korvel::table {

class EdgeSstReader;

struct EdgeColumns {
  std::vector<core::NodeId> keys;        // the keys with at least one edge, in table order
  std::vector<std::uint64_t> offsets;    // keys.size() + 1 entries; key i owns edges [offsets[i], offsets[i+1])
  std::vector<core::NodeId> partners;    // one per edge
  std::vector<std::uint64_t> lsns;
  std::vector<std::uint8_t> tombstones;  // 1 for a tombstone
};

// The same edges, in the same order and with the same errors, as reader.read_all().
EdgeResult<EdgeColumns> read_edge_columns(const EdgeSstReader& reader);

}  // namespace korvel::table
