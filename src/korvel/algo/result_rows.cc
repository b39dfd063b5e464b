/*
 * Turns per-node result vectors into tables ready to be read out. Each table builder settles a row
 * order of node indices first, then moves the results into a closure that makes one cell at a time
 * from a column number and a node index. The closure holds the graph by reference, so the
 * projection must outlive the table and must not move while cells are still being made. The row
 * functions build the table and drain it at once with materialise, so they need the graph only
 * during the call.
 */
#include "korvel/algo/result_rows.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace korvel::algo {
namespace {

using core::RuntimeValue;

RuntimeValue node_cell(const GraphProjection& graph, std::uint64_t v) {
  return RuntimeValue::node(core::NodeValue{graph.node(v), {}, {}});
}
// Counts and ids are unsigned in the results while the runtime integer is made from a signed
// 64-bit value, hence the cast.
RuntimeValue count_cell(std::uint64_t v) { return RuntimeValue::integer(static_cast<std::int64_t>(v)); }

// Starts as the identity, 0 to n - 1, so the sorts that follow permute node indices and leave the
// result vectors where they are.
std::vector<std::uint64_t> node_order(const GraphProjection& graph) {
  std::vector<std::uint64_t> order(graph.node_count());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  return order;
}

// Descending by value (ascending with `ascending`), NaN last, then ascending node id: a strict
// weak order.
void sort_by_score(const GraphProjection& graph, const std::vector<double>& scores, std::vector<std::uint64_t>& order,
                   bool ascending = false) {
  // Scores are looked up by node index, not by position in the order, so the order may hold just a
  // subset of the nodes, as the shortest-path table needs.
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    const double x = scores[a], y = scores[b];
    const bool xn = std::isnan(x), yn = std::isnan(y);
    // Exactly one side is NaN here, and a goes first when that side is b. Two NaNs skip both tests
    // and fall through to the id rank; without this step a NaN would compare as equal to every
    // number and break the ordering std::sort relies on.
    if (xn != yn) return yn;
    if (!xn && x != y) return ascending ? x < y : x > y;
    return graph.id_rank(a) < graph.id_rank(b);
  });
}

AlgoTable score_table(const GraphProjection& graph, std::vector<double> scores) {
  auto order = node_order(graph);
  sort_by_score(graph, scores, order);
  // The sort has finished reading the scores by now, so they can be moved into the closure.
  return {{"node_id", "score"}, std::move(order), [&graph, scores = std::move(scores)](std::size_t c, std::uint64_t v) {
            return c == 0 ? node_cell(graph, v) : RuntimeValue::floating(scores[v]);
          }};
}

// (node_id, <column>), the id ascending, then the node id. Ids that run from 0 without gaps are
// dealt out in node-id order, which leaves each id's nodes in node-id order.
AlgoTable id_table(const GraphProjection& graph, std::vector<std::uint64_t> ids, const char* column) {
  const std::uint64_t n = graph.node_count();
  std::uint64_t count = 0;
  bool dense = true;
  for (std::uint64_t id : ids) {
    // Dense only means that every id is below n, which bounds the counting array at n + 1 slots. A
    // gap in the ids does no harm: it gives an empty bucket.
    dense = dense && id < n;
    count = std::max(count, id + 1);
  }
  std::vector<std::uint64_t> order(n);
  if (dense) {
    // Counting sort, linear in n. Sizes are counted one slot to the right, so the running sum
    // turns next[c] into the first row of id c. For ids {1, 0, 1} the counts {0, 1, 2} become {0,
    // 1, 3}: id 0 starts at row 0 and id 1 at row 1.
    std::vector<std::uint64_t> next(count + 1, 0);
    for (std::uint64_t id : ids) ++next[id + 1];
    for (std::uint64_t c = 0; c < count; ++c) next[c + 1] += next[c];
    for (std::uint64_t r = 0; r < n; ++r) {
      const std::uint64_t v = graph.at_id_rank(r);
      // Takes the next free row of this id's bucket and advances it. Walking the nodes by id rank
      // is what keeps the ties in order.
      order[next[ids[v]]++] = v;
    }
  } else {
    order = node_order(graph);
    // Some id is n or more, so a counting array could be far larger than the node list; comparing
    // the ids needs no such array.
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
      if (ids[a] != ids[b]) return ids[a] < ids[b];
      return graph.id_rank(a) < graph.id_rank(b);
    });
  }
  return {{"node_id", column}, std::move(order), [&graph, ids = std::move(ids)](std::size_t c, std::uint64_t v) {
            return c == 0 ? node_cell(graph, v) : count_cell(ids[v]);
          }};
}

}  // namespace

// Callable on an expiring table only, because it moves the column names out and may use up the
// values behind the cells.
AlgoRows AlgoTable::materialise() && {
  AlgoRows out{std::move(columns), {}};
  out.rows.reserve(order.size());
  for (std::uint64_t v : order) {
    core::RuntimeList& row = out.rows.emplace_back();
    row.reserve(out.columns.size());
    // The width is read from the output's columns, as the table's own were moved away above. Cells
    // are asked for row by row, columns left to right.
    for (std::size_t c = 0; c < out.columns.size(); ++c) row.push_back(cell(c, v));
  }
  return out;
}

AlgoTable pagerank_table(const GraphProjection& graph, std::vector<double> scores) {
  return score_table(graph, std::move(scores));
}

AlgoTable betweenness_table(const GraphProjection& graph, std::vector<double> scores) {
  // For example, a raw undirected score of 3.0 is reported as 1.5. One positive factor for all
  // scores leaves their ranking as it was.
  const double scale = graph.direction() == Direction::Undirected ? 0.5 : 1.0;
  for (double& s : scores) s = s * scale;
  return score_table(graph, std::move(scores));
}

AlgoTable component_table(const GraphProjection& graph, std::vector<std::uint64_t> components) {
  return id_table(graph, std::move(components), "component");
}

AlgoTable community_table(const GraphProjection& graph, std::vector<std::uint64_t> communities) {
  return id_table(graph, std::move(communities), "community");
}

AlgoTable shortest_path_table(const GraphProjection& graph, ShortestPaths paths) {
  std::vector<std::uint64_t> order;
  // Unreached nodes carry a distance of 0.0, so they must be dropped before the sort or they would
  // tie with the source. If nothing was reached, the table has its columns and no rows.
  for (std::uint64_t v = 0; v < graph.node_count(); ++v)
    if (paths.reached[v]) order.push_back(v);
  sort_by_score(graph, paths.distance, order, /*ascending=*/true);
  return {{"node_id", "distance", "hops"}, std::move(order),
          [&graph, paths = std::move(paths)](std::size_t c, std::uint64_t v) {
            if (c == 0) return node_cell(graph, v);
            return c == 1 ? RuntimeValue::floating(paths.distance[v]) : count_cell(paths.hops[v]);
          }};
}

AlgoTable triangle_table(const GraphProjection& graph, TriangleCounts counts) {
  auto order = node_order(graph);
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    if (counts.triangles[a] != counts.triangles[b]) return counts.triangles[a] > counts.triangles[b];
    return graph.id_rank(a) < graph.id_rank(b);
  });
  return {{"node_id", "triangles", "coefficient"}, std::move(order),
          [&graph, counts = std::move(counts)](std::size_t c, std::uint64_t v) {
            if (c == 0) return node_cell(graph, v);
            return c == 1 ? count_cell(counts.triangles[v]) : RuntimeValue::floating(counts.coefficient[v]);
          }};
}

AlgoTable embedding_table(const GraphProjection& graph, std::vector<std::vector<float>> embeddings) {
  std::vector<std::uint64_t> order(graph.node_count());
  // Reading the nodes off by id rank gives the final order directly, with no sort.
  for (std::uint64_t r = 0; r < order.size(); ++r) order[r] = graph.at_id_rank(r);
  return {{"node_id", "embedding"}, std::move(order),
          [&graph, embeddings = std::move(embeddings)](std::size_t c, std::uint64_t v) mutable {
            // The move empties the stored embedding, so asking for the same cell twice would not
            // give the vector again. This is also why the closure is mutable.
            return c == 0 ? node_cell(graph, v) : RuntimeValue::vector(std::move(embeddings[v]));
          }};
}

AlgoTable degree_table(const GraphProjection& graph, DegreeCounts counts) {
  // Used for sorting only: it refers to the local counts, which are moved into the closure
  // afterwards, so the closure adds the two degrees itself.
  auto total = [&](std::uint64_t v) { return counts.in[v] + counts.out[v]; };
  auto order = node_order(graph);
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    if (total(a) != total(b)) return total(a) > total(b);
    return graph.id_rank(a) < graph.id_rank(b);
  });
  return {{"node_id", "in_degree", "out_degree", "degree"}, std::move(order),
          [&graph, counts = std::move(counts)](std::size_t c, std::uint64_t v) {
            switch (c) {
              case 0:
                return node_cell(graph, v);
              case 1:
                return count_cell(counts.in[v]);
              case 2:
                return count_cell(counts.out[v]);
              default:
                return count_cell(counts.in[v] + counts.out[v]);
            }
          }};
}

AlgoRows pagerank_rows(const GraphProjection& graph, const std::vector<double>& scores) {
  // The scores come in by const reference and are copied into the table, so the caller's vector
  // stays intact.
  return pagerank_table(graph, scores).materialise();
}
AlgoRows betweenness_rows(const GraphProjection& graph, std::vector<double> scores) {
  return betweenness_table(graph, std::move(scores)).materialise();
}
AlgoRows component_rows(const GraphProjection& graph, const std::vector<std::uint64_t>& components) {
  return component_table(graph, components).materialise();
}
AlgoRows degree_rows(const GraphProjection& graph, const DegreeCounts& counts) {
  return degree_table(graph, counts).materialise();
}
AlgoRows shortest_path_rows(const GraphProjection& graph, const ShortestPaths& paths) {
  return shortest_path_table(graph, paths).materialise();
}
AlgoRows triangle_rows(const GraphProjection& graph, const TriangleCounts& counts) {
  return triangle_table(graph, counts).materialise();
}
AlgoRows community_rows(const GraphProjection& graph, const std::vector<std::uint64_t>& communities) {
  return community_table(graph, communities).materialise();
}
AlgoRows embedding_rows(const GraphProjection& graph, std::vector<std::vector<float>> embeddings) {
  // The embeddings are passed on by move down to the cells, which avoids copying the vectors on
  // the way.
  return embedding_table(graph, std::move(embeddings)).materialise();
}

}  // namespace korvel::algo
