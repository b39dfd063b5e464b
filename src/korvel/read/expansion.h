// The entry points through which queries read the edges of one node.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/edge_view.h"

namespace korvel::read {

class Snapshot;

// The edges leaving `src`, ascending by dst, with their properties (through the adjacency when on).
core::StorageResult<std::vector<EdgeView>> out_edges(const Snapshot& snapshot, std::string_view edge_type,
                                                     const core::NodeId& src);
// The edges entering `dst`, ascending by src, with their properties.
core::StorageResult<std::vector<EdgeView>> in_edges(const Snapshot& snapshot, std::string_view edge_type,
                                                    const core::NodeId& dst);

// The pattern direction of an expand step: 0 outgoing, 1 incoming, any other value both.
inline constexpr std::uint8_t kExpandOut = 0;
inline constexpr std::uint8_t kExpandIn = 1;
inline constexpr std::uint8_t kExpandBoth = 2;

// The live edges of one type at `node`. Both ways gives the outgoing edges (ascending by dst) and
// then the incoming ones (ascending by src) except self-loops, which the outgoing list holds. With
// `with_properties` clear, edges may come without their stored properties while the adjacency is
// on. Storage errors are returned as they are; the executor maps a Timeout to its own.
core::StorageResult<std::vector<EdgeView>> expand(const Snapshot& snapshot, const core::NodeId& node,
                                                  std::string_view edge_type, std::uint8_t direction,
                                                  bool with_properties);

// expand of one edge type and direction at many nodes, one after another, with what the lookups
// share settled once (AdjacencyReader). Belongs to one snapshot and one thread.
class Expander {
 public:
  Expander(const Snapshot& snapshot, std::string_view edge_type, std::uint8_t direction, bool with_properties);
  core::StorageResult<std::vector<EdgeView>> edges_of(const core::NodeId& node);

 private:
  AdjacencyReader first_;                 // out, or in for an incoming step
  std::optional<AdjacencyReader> second_;  // in, for a step both ways
};

// The same without properties, for a walk that glances at a few nodes of many types: read from the
// node's runs of the edge tables (as the first lookups after an open are), never building the whole
// adjacency of a type, nor counting toward building it. A built adjacency of a large type costs
// hundreds of MiB that such a walk has no use for.
core::StorageResult<std::vector<EdgeView>> expand_few(const Snapshot& snapshot, const core::NodeId& node,
                                                      std::string_view edge_type, std::uint8_t direction);

}  // namespace korvel::read
