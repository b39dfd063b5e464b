#include "korvel/algo/result_rows.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace korvel::algo {
namespace {

core::RuntimeValue node_cell(const core::NodeId& id) { return core::RuntimeValue::node(core::NodeValue{id, {}, {}}); }
core::RuntimeValue count_cell(std::uint64_t v) { return core::RuntimeValue::integer(static_cast<std::int64_t>(v)); }

std::vector<std::uint64_t> node_order(const GraphProjection& graph) {
  std::vector<std::uint64_t> order(graph.node_count());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  return order;
}

// Descending by value, NaN last, then ascending node id: a strict weak order.
void sort_by_score(const GraphProjection& graph, const std::vector<double>& scores, std::vector<std::uint64_t>& order) {
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    const double x = scores[a], y = scores[b];
    const bool xn = std::isnan(x), yn = std::isnan(y);
    if (xn != yn) return yn;
    if (!xn && x != y) return x > y;
    return graph.node(a) < graph.node(b);
  });
}

AlgoRows score_rows(const GraphProjection& graph, const std::vector<double>& scores) {
  AlgoRows out{{"node_id", "score"}, {}};
  auto order = node_order(graph);
  sort_by_score(graph, scores, order);
  out.rows.reserve(order.size());
  for (std::uint64_t v : order) out.rows.push_back({node_cell(graph.node(v)), core::RuntimeValue::floating(scores[v])});
  return out;
}

// (node_id, <column>), the id ascending, then the node id.
AlgoRows id_rows(const GraphProjection& graph, const std::vector<std::uint64_t>& components, const char* column) {
  AlgoRows out{{"node_id", column}, {}};
  auto order = node_order(graph);
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    if (components[a] != components[b]) return components[a] < components[b];
    return graph.node(a) < graph.node(b);
  });
  out.rows.reserve(order.size());
  for (std::uint64_t v : order) out.rows.push_back({node_cell(graph.node(v)), count_cell(components[v])});
  return out;
}

}  // namespace

AlgoRows pagerank_rows(const GraphProjection& graph, const std::vector<double>& scores) {
  return score_rows(graph, scores);
}

AlgoRows betweenness_rows(const GraphProjection& graph, std::vector<double> scores) {
  const double scale = graph.direction() == Direction::Undirected ? 0.5 : 1.0;
  for (double& s : scores) s = s * scale;
  return score_rows(graph, scores);
}

AlgoRows component_rows(const GraphProjection& graph, const std::vector<std::uint64_t>& components) {
  return id_rows(graph, components, "component");
}

AlgoRows community_rows(const GraphProjection& graph, const std::vector<std::uint64_t>& communities) {
  return id_rows(graph, communities, "community");
}

AlgoRows shortest_path_rows(const GraphProjection& graph, const ShortestPaths& paths) {
  AlgoRows out{{"node_id", "distance", "hops"}, {}};
  std::vector<std::uint64_t> order;
  for (std::uint64_t v = 0; v < graph.node_count(); ++v)
    if (paths.reached[v]) order.push_back(v);
  // Ascending by value, NaN last, then ascending node id: the strict weak order of the scores.
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    const double x = paths.distance[a], y = paths.distance[b];
    const bool xn = std::isnan(x), yn = std::isnan(y);
    if (xn != yn) return yn;
    if (!xn && x != y) return x < y;
    return graph.node(a) < graph.node(b);
  });
  out.rows.reserve(order.size());
  for (std::uint64_t v : order)
    out.rows.push_back(
        {node_cell(graph.node(v)), core::RuntimeValue::floating(paths.distance[v]), count_cell(paths.hops[v])});
  return out;
}

AlgoRows triangle_rows(const GraphProjection& graph, const TriangleCounts& counts) {
  AlgoRows out{{"node_id", "triangles", "coefficient"}, {}};
  auto order = node_order(graph);
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    if (counts.triangles[a] != counts.triangles[b]) return counts.triangles[a] > counts.triangles[b];
    return graph.node(a) < graph.node(b);
  });
  out.rows.reserve(order.size());
  for (std::uint64_t v : order)
    out.rows.push_back({node_cell(graph.node(v)), count_cell(counts.triangles[v]),
                        core::RuntimeValue::floating(counts.coefficient[v])});
  return out;
}

AlgoRows embedding_rows(const GraphProjection& graph, std::vector<std::vector<float>> embeddings) {
  AlgoRows out{{"node_id", "embedding"}, {}};
  auto order = node_order(graph);
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return graph.node(a) < graph.node(b); });
  out.rows.reserve(order.size());
  for (std::uint64_t v : order)
    out.rows.push_back({node_cell(graph.node(v)), core::RuntimeValue::vector(std::move(embeddings[v]))});
  return out;
}

AlgoRows degree_rows(const GraphProjection& graph, const DegreeCounts& counts) {
  AlgoRows out{{"node_id", "in_degree", "out_degree", "degree"}, {}};
  auto total = [&](std::uint64_t v) { return counts.in[v] + counts.out[v]; };
  auto order = node_order(graph);
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    if (total(a) != total(b)) return total(a) > total(b);
    return graph.node(a) < graph.node(b);
  });
  out.rows.reserve(order.size());
  for (std::uint64_t v : order)
    out.rows.push_back({node_cell(graph.node(v)), count_cell(counts.in[v]), count_cell(counts.out[v]), count_cell(total(v))});
  return out;
}

}  // namespace korvel::algo
