// The graph algorithms over a projection. Each reads the projection only, returns one value per
// node indexed by the node's position in the projection's node list, and fails only with the
// query timeout, polled as its loop runs.
#pragma once

#include <cstdint>
#include <span>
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

struct ShortestPathParams {
  core::NodeId source;
  bool weighted = false;
};
// Per node index: whether the search reached it, and then its distance and hop count.
struct ShortestPaths {
  std::vector<std::uint8_t> reached;
  std::vector<double> distance;
  std::vector<std::uint64_t> hops;
};
// Breadth-first by edge count, or Dijkstra over the weights (which the caller has checked are not
// negative). A source outside the projection reaches nothing.
Result<ShortestPaths> shortest_paths(const GraphProjection& graph, const core::NodeId& source, bool weighted);

// The undirected simple view of a projection: per node, its distinct other neighbours in either
// direction, ascending by index. Self loops, parallel and opposite edges collapse.
struct NeighbourSets {
  std::vector<std::uint64_t> offsets;  // node_count() + 1 entries
  std::vector<std::uint64_t> members;
  std::span<const std::uint64_t> of(std::uint64_t v) const {
    return {members.data() + offsets[v], members.data() + offsets[v + 1]};
  }
  std::uint64_t degree(std::uint64_t v) const { return offsets[v + 1] - offsets[v]; }
};
NeighbourSets undirected_neighbour_sets(const GraphProjection& graph);

struct TriangleCounts {
  std::vector<std::uint64_t> triangles;
  std::vector<double> coefficient;
};
// Triangles of the undirected simple view, each found once by orienting edges from lower to
// higher (degree, index).
Result<TriangleCounts> triangle_count(const GraphProjection& graph);

// Communities numbered from 0 without gaps, by the first node of each in node-list order.
Result<std::vector<std::uint64_t>> label_propagation(const GraphProjection& graph, std::uint64_t max_iterations);

struct LouvainParams {
  std::uint64_t max_levels = 10;
  std::uint64_t max_iterations = 10;
  double tolerance = 0.0001;
};
// Sum over communities of in(c)/m - (tot(c)/2m)^2, in community order; -0.0 without communities.
double modularity(std::span<const double> internal, std::span<const double> totals, double m);
// Communities numbered from 0 without gaps, by the first node of each in node-list order.
Result<std::vector<std::uint64_t>> louvain(const GraphProjection& graph, const LouvainParams& params);

struct FastRpParams {
  std::vector<float> iteration_weights{0.0F, 1.0F, 1.0F, 1.0F};
  std::uint64_t dimension = 256;
  std::uint64_t seed = 42;
  float normalization_strength = 0.0F;
};
// Per node index, `dimension` floats: random sparse vectors propagated over the undirected
// multigraph, each step normalised, summed under the iteration weights.
Result<std::vector<std::vector<float>>> fast_rp(const GraphProjection& graph, const FastRpParams& params);

}  // namespace korvel::algo
