// The edges of one edge type at one node, as of a snapshot: the memtable view merged with the
// edge tables (or the cached adjacency), newest write first per partner, ascending by partner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/edge_run.h"
#include "korvel/read/edge_view.h"

namespace korvel::table {
struct EdgeLookup;
}

namespace korvel::read {

class Snapshot;
struct EdgeStreams;

// Merges the memtable's versions (committed, then staged) of the node's edges into `map`. With
// `with_properties` each upsert's record is decoded, and a malformed one fails the read; without,
// the views carry no properties and no record is read.
core::StorageResult<void> merge_memtable_edges(const Snapshot& snapshot, std::string_view edge_type,
                                               const core::NodeId& node, EdgeDirection direction, PartnerMap& map,
                                               bool with_properties = true);

// Through the covering edge tables of the direction, with their stored properties from each
// table's whole decoded streams (through the stream cache).
core::StorageResult<std::vector<EdgeView>> edge_lookup_via_sst(const Snapshot& snapshot, std::string_view edge_type,
                                                               const core::NodeId& node, EdgeDirection direction);

// Through the cached adjacency of the snapshot's edge tables, unless KORVEL_ADJACENCY is exactly
// "0" now or the snapshot has no adjacency cache (then edge_lookup_via_sst). The first lookup of
// tables not yet built is answered by edge_lookup_first and builds nothing. With
// `with_properties` the edges that come from tables carry their stored properties (decoded for
// the node's rows only until a table's whole streams pay), so a flush never changes what a lookup
// returns; without, no edge carries any and neither property streams nor the memtable's records
// are read.
core::StorageResult<std::vector<EdgeView>> edge_lookup_via_csr(const Snapshot& snapshot, std::string_view edge_type,
                                                               const core::NodeId& node, EdgeDirection direction,
                                                               bool with_properties = true);
// The same answer, with the one table run that alone makes it still undecoded (edge_run.h): for a
// caller that turns the edges into another form one by one.
core::StorageResult<EdgeAnswer> edge_lookup_answer(const Snapshot& snapshot, std::string_view edge_type,
                                                   const core::NodeId& node, EdgeDirection direction,
                                                   bool with_properties = true);

// edge_lookup_via_csr of one edge type and direction at many nodes, one after another: what the
// lookups share (the switch, the adjacency's key, the adjacency once built) is settled once. A
// reader belongs to one snapshot and one thread.
class AdjacencyReader {
 public:
  AdjacencyReader(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction,
                  bool with_properties);
  core::StorageResult<std::vector<EdgeView>> edges_of(const core::NodeId& node);
  // The same answer as edge_lookup_answer.
  core::StorageResult<EdgeAnswer> answer_of(const core::NodeId& node);

 private:
  const Snapshot& snapshot_;
  std::string edge_type_;
  EdgeDirection direction_;
  bool with_properties_;
  bool adjacency_;
  std::optional<AdjacencyKey> key_;
  std::uint64_t ranged_allowed_ = 0;  // lookups through ranged reads before the adjacency is built
  std::shared_ptr<const Csr> csr_;
  // Whether the memtable holds any edge entry of the type: without one, no node's answer needs it.
  std::optional<bool> memtable_edges_;
  bool answered_ = false;
};

// Merges one table's run of the node's edges into `map`: tombstones hide, live edges carry the
// properties of row first_row + i of `streams` (none without streams).
core::StorageResult<void> merge_table_edges(std::string_view edge_type, const core::NodeId& node,
                                            EdgeDirection direction, const table::EdgeLookup& edges,
                                            const EdgeStreams* streams, std::uint64_t first_row, PartnerMap& map);

// Whether KORVEL_ADJACENCY, read now, leaves the adjacency on (off only for exactly "0").
bool adjacency_switched_on();

}  // namespace korvel::read
