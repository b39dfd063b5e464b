/*
 * Turns a direction code into one or two lookups at a node and joins their edges into one list.
 * Expander goes through an AdjacencyReader per direction, while expand_few goes through
 * edge_lookup_first by way of expand_by; both treat the codes alike. A step both ways reads
 * outgoing edges first, and an error in either lookup is returned in place of any edges.
 */
#include "korvel/read/expansion.h"

#include "korvel/base/result.h"
#include "korvel/read/edge_first_lookup.h"
#include "korvel/read/edge_lookup.h"

namespace korvel::read {

using core::NodeId;
using core::StorageResult;

StorageResult<std::vector<EdgeView>> out_edges(const Snapshot& snapshot, std::string_view edge_type,
                                               const NodeId& src) {
  return edge_lookup_via_csr(snapshot, edge_type, src, EdgeDirection::Out);
}

StorageResult<std::vector<EdgeView>> in_edges(const Snapshot& snapshot, std::string_view edge_type,
                                              const NodeId& dst) {
  return edge_lookup_via_csr(snapshot, edge_type, dst, EdgeDirection::In);
}

namespace {

// The outgoing edges, then the incoming ones but self-loops, which the outgoing list holds.
std::vector<EdgeView> both_ways(std::vector<EdgeView> out, std::vector<EdgeView> in) {
  // A self-loop turns up in both lookups and would be listed twice. For node A, outgoing A-B and
  // A-A with incoming A-A and C-A give A-B, A-A, C-A.
  for (EdgeView& view : in)
    if (view.src != view.dst) out.push_back(std::move(view));
  return out;
}

// The unnamed flag is there only to fit the call in expand_by, and its value is ignored.
StorageResult<std::vector<EdgeView>> lookup_few(const Snapshot& snapshot, const NodeId& node,
                                                std::string_view edge_type, EdgeDirection direction, bool) {
  return edge_lookup_first(snapshot, edge_type, node, direction, false);
}

template <class Lookup>
StorageResult<std::vector<EdgeView>> expand_by(const Lookup& lookup, const Snapshot& snapshot, const NodeId& node,
                                               std::string_view edge_type, std::uint8_t direction,
                                               bool with_properties) {
  if (direction == kExpandOut) return lookup(snapshot, node, edge_type, EdgeDirection::Out, with_properties);
  if (direction == kExpandIn) return lookup(snapshot, node, edge_type, EdgeDirection::In, with_properties);
  // Reached by every code other than 0 and 1, not by kExpandBoth alone.
  KORVEL_ASSIGN_OR_RETURN(std::vector<EdgeView> out, lookup(snapshot, node, edge_type, EdgeDirection::Out, with_properties));
  KORVEL_ASSIGN_OR_RETURN(std::vector<EdgeView> in, lookup(snapshot, node, edge_type, EdgeDirection::In, with_properties));
  return both_ways(std::move(out), std::move(in));
}

}  // namespace

// The adjacency path answers as the edge tables do, properties included, and after an open reads
// only the node's rows of each table instead of whole tables.
StorageResult<std::vector<EdgeView>> expand(const Snapshot& snapshot, const NodeId& node, std::string_view edge_type,
                                            std::uint8_t direction, bool with_properties) {
  // The Expander lasts for this one call, so a loop over many nodes should hold its own to share
  // the setup between them.
  return Expander(snapshot, edge_type, direction, with_properties).edges_of(node);
}

Expander::Expander(const Snapshot& snapshot, std::string_view edge_type, std::uint8_t direction, bool with_properties)
    : first_(snapshot, edge_type, direction == kExpandIn ? EdgeDirection::In : EdgeDirection::Out, with_properties) {
  // `first_` already reads outgoing edges for any code but kExpandIn, so a second reader is needed
  // only both ways: code 1 gives In alone, code 2 gives Out and then In.
  if (direction != kExpandOut && direction != kExpandIn)
    second_.emplace(snapshot, edge_type, EdgeDirection::In, with_properties);
}

StorageResult<std::vector<EdgeView>> Expander::edges_of(const NodeId& node) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<EdgeView> out, first_.edges_of(node));
  if (!second_) return out;
  KORVEL_ASSIGN_OR_RETURN(std::vector<EdgeView> in, second_->edges_of(node));
  return both_ways(std::move(out), std::move(in));
}

StorageResult<std::vector<EdgeView>> expand_few(const Snapshot& snapshot, const NodeId& node,
                                                std::string_view edge_type, std::uint8_t direction) {
  return expand_by(lookup_few, snapshot, node, edge_type, direction, false);
}

}  // namespace korvel::read
