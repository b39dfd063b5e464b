// The graph algorithms over a projection. Each reads the projection only, returns one value per
// node indexed by the node's position in the projection's node list, and fails only with the
// query timeout, polled as its loop runs.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/algo/algo_error.h"
#include "korvel/algo/projection.h"

namespace korvel::algo {

struct PageRankParams {
  double damping = 0.85;
  std::uint64_t max_iterations = 100;
  double tolerance = 0.000001;
};

// Power iteration weighted by the positive edge weights, with uniform teleport; the rank of
// dangling nodes (no positive out-weight) is spread over every node.
Result<std::vector<double>> pagerank(const GraphProjection& graph, const PageRankParams& params);

// Component ids run from 0 without gaps, numbered by the first node of each in node-list order.
Result<std::vector<std::uint64_t>> weakly_connected_components(const GraphProjection& graph);
// Component ids in completion order of Tarjan's algorithm: sink components come first.
Result<std::vector<std::uint64_t>> strongly_connected_components(const GraphProjection& graph);

struct DegreeCounts {
  std::vector<std::uint64_t> in;
  std::vector<std::uint64_t> out;
};
// Every projected entry counts: parallel edges once each, a self loop once in each direction.
Result<DegreeCounts> degree_centrality(const GraphProjection& graph);

// Brandes' betweenness over unweighted shortest paths, edges followed as projected; not scaled.
Result<std::vector<double>> betweenness_centrality(const GraphProjection& graph);

}  // namespace korvel::algo
