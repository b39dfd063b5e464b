// The output of an algorithm call: fixed column names and one row per node, in a fixed order with
// the node id as the last key. The node cell carries the id only (no labels, no properties).
#pragma once

#include <string>
#include <vector>

#include "korvel/algo/algorithms.h"
#include "korvel/algo/projection.h"
#include "korvel/core/runtime_value.h"

namespace korvel::algo {

struct AlgoRows {
  std::vector<std::string> columns;
  std::vector<core::RuntimeList> rows;
};

// (node_id, score), score descending. Float keys use a strict weak order: NaN after every
// number, equal keys (0.0 and -0.0 included) by node id.
AlgoRows pagerank_rows(const GraphProjection& graph, const std::vector<double>& scores);
// As pagerank_rows; scores are halved first for an undirected projection, which counts every
// pair from both ends.
AlgoRows betweenness_rows(const GraphProjection& graph, std::vector<double> scores);
// (node_id, component), component ascending.
AlgoRows component_rows(const GraphProjection& graph, const std::vector<std::uint64_t>& components);
// (node_id, in_degree, out_degree, degree), degree (the sum) descending.
AlgoRows degree_rows(const GraphProjection& graph, const DegreeCounts& counts);
// (node_id, distance, hops) for the reached nodes only, distance ascending by the same float rule.
AlgoRows shortest_path_rows(const GraphProjection& graph, const ShortestPaths& paths);
// (node_id, triangles, coefficient), triangles descending.
AlgoRows triangle_rows(const GraphProjection& graph, const TriangleCounts& counts);
// (node_id, community), community ascending.
AlgoRows community_rows(const GraphProjection& graph, const std::vector<std::uint64_t>& communities);
// (node_id, embedding) by node id; each embedding is moved into its Vector cell.
AlgoRows embedding_rows(const GraphProjection& graph, std::vector<std::vector<float>> embeddings);

}  // namespace korvel::algo
