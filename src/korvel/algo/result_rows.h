// The output of an algorithm call: fixed column names and one row per node, in a fixed order with
// the node id as the last key. The node cell carries the id only (no labels, no properties).
#pragma once

#include <cstdint>
#include <functional>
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

// A result before its rows are made: the node of each row, in row order, and how a column's cell
// of a node is made. A caller that wants only some columns makes only those cells, with no list
// per row in between; `materialise` makes every cell of every row.
struct AlgoTable {
  std::vector<std::string> columns;
  std::vector<std::uint64_t> order;  // node indices, in row order
  // cell(column, node); each cell is asked for at most once, so a cell may take its value away.
  std::function<core::RuntimeValue(std::size_t column, std::uint64_t node)> cell;

  AlgoRows materialise() &&;
};

// (node_id, score), score descending. Float keys use a strict weak order: NaN after every
// number, equal keys (0.0 and -0.0 included) by node id.
AlgoTable pagerank_table(const GraphProjection& graph, std::vector<double> scores);
// As pagerank_table; scores are halved first for an undirected projection, which counts every
// pair from both ends.
AlgoTable betweenness_table(const GraphProjection& graph, std::vector<double> scores);
// (node_id, component), component ascending.
AlgoTable component_table(const GraphProjection& graph, std::vector<std::uint64_t> components);
// (node_id, in_degree, out_degree, degree), degree (the sum) descending.
AlgoTable degree_table(const GraphProjection& graph, DegreeCounts counts);
// (node_id, distance, hops) for the reached nodes only, distance ascending by the same float rule.
AlgoTable shortest_path_table(const GraphProjection& graph, ShortestPaths paths);
// (node_id, triangles, coefficient), triangles descending.
AlgoTable triangle_table(const GraphProjection& graph, TriangleCounts counts);
// (node_id, community), community ascending.
AlgoTable community_table(const GraphProjection& graph, std::vector<std::uint64_t> communities);
// (node_id, embedding) by node id; each embedding is moved into its Vector cell.
AlgoTable embedding_table(const GraphProjection& graph, std::vector<std::vector<float>> embeddings);

// The same, every row made.
AlgoRows pagerank_rows(const GraphProjection& graph, const std::vector<double>& scores);
AlgoRows betweenness_rows(const GraphProjection& graph, std::vector<double> scores);
AlgoRows component_rows(const GraphProjection& graph, const std::vector<std::uint64_t>& components);
AlgoRows degree_rows(const GraphProjection& graph, const DegreeCounts& counts);
AlgoRows shortest_path_rows(const GraphProjection& graph, const ShortestPaths& paths);
AlgoRows triangle_rows(const GraphProjection& graph, const TriangleCounts& counts);
AlgoRows community_rows(const GraphProjection& graph, const std::vector<std::uint64_t>& communities);
AlgoRows embedding_rows(const GraphProjection& graph, std::vector<std::vector<float>> embeddings);

}  // namespace korvel::algo
