// The edges of one edge type at one node, as of a snapshot: the memtable view merged with the
// edge tables (or the cached adjacency), newest write first per partner, ascending by partner.
#pragma once

#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/edge_view.h"

namespace korvel::read {

class Snapshot;

// Merges the memtable's versions (committed, then staged) of the node's edges into `map`; each
// upsert's record is decoded, and a malformed one fails the read.
core::StorageResult<void> merge_memtable_edges(const Snapshot& snapshot, std::string_view edge_type,
                                               const core::NodeId& node, EdgeDirection direction, PartnerMap& map);

// Through the covering edge tables of the direction, with their stored properties: from each
// table's whole decoded streams (through the stream cache), or with `node_rows_only` from just the
// node's rows of them, decoded for this answer alone.
core::StorageResult<std::vector<EdgeView>> edge_lookup_via_sst(const Snapshot& snapshot, std::string_view edge_type,
                                                               const core::NodeId& node, EdgeDirection direction,
                                                               bool node_rows_only = false);

// Through the cached adjacency of the snapshot's edge tables, unless KORVEL_ADJACENCY is exactly
// "0" now or the snapshot has no adjacency cache (then edge_lookup_via_sst). With properties, the
// first lookup of tables not yet built is answered by edge_lookup_via_sst and builds nothing. With
// `with_properties` the edges that come from tables carry their stored properties, so a flush
// never changes what a lookup returns; without, they carry none and no property is decoded.
core::StorageResult<std::vector<EdgeView>> edge_lookup_via_csr(const Snapshot& snapshot, std::string_view edge_type,
                                                               const core::NodeId& node, EdgeDirection direction,
                                                               bool with_properties = true);

// Whether KORVEL_ADJACENCY, read now, leaves the adjacency on (off only for exactly "0").
bool adjacency_switched_on();

}  // namespace korvel::read
