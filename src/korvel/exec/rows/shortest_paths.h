// The nodes that lie on some shortest path between two bound nodes, found by a breadth-first search
// from both ends over node ids, so that a shortest-path Expand walks those nodes alone.
//
// Why pruning changes no answer. The shortest-path Expand (with a visited set: at most one minimum
// hop) walks level by level; its level h holds exactly the nodes at distance h from the source, in
// the order they are first met (one entry per node for shortestPath, one per path for
// allShortestPaths), and it stops at the first level that reaches the target, d. Let P_h be the
// nodes at distance h from the source and d - h from the target. Any node u of level h - 1 with an
// edge to a node v of P_h is itself in P_{h-1} (its distance to the target is at most d - h + 1,
// and at least that, since no path is shorter than d). So every entry that meets a node of P_h
// belongs to P_{h-1}; keeping only the entries of P_h at each level keeps, in the same order, every
// entry that ever leads to the target, with the same first finder of each node. The paths emitted
// at level d are therefore the same ones, in the same order.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/exec/rows/expand_steps.h"

namespace korvel::exec {

// The layers of the shortest paths from one node to another: layer h holds the nodes standing h
// hops from the source on some shortest path. None beyond the source when no path is within the
// hop range; the source alone when both ends are one node.
class ShortestPathNodes {
 public:
  explicit ShortestPathNodes(std::vector<std::unordered_set<core::NodeId>> layers) : layers_(std::move(layers)) {}
  // Whether `node` may stand `hop` hops from the source on a shortest path.
  bool allows(std::uint32_t hop, const core::NodeId& node) const {
    return hop < layers_.size() && layers_[hop].contains(node);
  }

 private:
  std::vector<std::unordered_set<core::NodeId>> layers_;
};

// The shortest paths of the setup's edge types and direction from `source` to `target` within
// `s.max` hops, walking only nodes that exist (an edge to a node no read finds leads nowhere, as in
// the Expand itself). The search is charged to the query memory budget and checks the deadline.
ExecResult<ShortestPathNodes> shortest_path_nodes(const ExpandSetup& s, const core::NodeId& source,
                                                  const core::NodeId& target);

}  // namespace korvel::exec
