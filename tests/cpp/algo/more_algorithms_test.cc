// Shortest paths, triangle counts, label propagation, Louvain and FastRP on small graphs whose
// answers can be worked out by hand, and the deadline in each.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "graph_world.h"
#include "korvel/algo/algorithms.h"
#include "korvel/algo/arguments.h"
#include "korvel/algo/result_rows.h"
#include "korvel/read/read_deadline.h"

namespace korvel::algo {
namespace {

using testing::id_of;

struct E {
  std::uint8_t src, dst;
  double weight = 1.0;
};

// Nodes 1..n in that order (index = n - 1), then the edges as listed.
GraphProjection graph_of(std::uint8_t n, const std::vector<E>& edges, Direction direction = Direction::Natural) {
  ProjectionBuilder b;
  for (std::uint8_t i = 1; i <= n; ++i) b.add_node(id_of(i));
  for (const auto& e : edges) {
    if (direction == Direction::Reverse) {
      b.add_edge(id_of(e.dst), id_of(e.src), e.weight);
      continue;
    }
    b.add_edge(id_of(e.src), id_of(e.dst), e.weight);
    if (direction == Direction::Undirected && e.src != e.dst) b.add_edge(id_of(e.dst), id_of(e.src), e.weight);
  }
  return std::move(b).finish(direction);
}

// (distance, hops) of node `n`, or nothing when the search did not reach it.
std::optional<std::pair<double, std::uint64_t>> at(const ShortestPaths& p, std::uint8_t n) {
  if (!p.reached[n - 1u]) return std::nullopt;
  return std::pair{p.distance[n - 1u], p.hops[n - 1u]};
}

TEST(ShortestPaths, BreadthFirstAndDijkstra) {
  using P = std::pair<double, std::uint64_t>;
  // a=1, b=2, c=3: a->b (1), b->c (1), a->c (5); node 4 unreachable.
  const auto g = graph_of(4, {{1, 2, 1}, {2, 3, 1}, {1, 3, 5}});
  auto unweighted = shortest_paths(g, id_of(1), false);
  ASSERT_TRUE(unweighted.has_value());
  EXPECT_EQ(at(*unweighted, 1), (P{0.0, 0}));
  EXPECT_EQ(at(*unweighted, 2), (P{1.0, 1}));
  EXPECT_EQ(at(*unweighted, 3), (P{1.0, 1}));
  EXPECT_EQ(at(*unweighted, 4), std::nullopt);
  auto weighted = shortest_paths(g, id_of(1), true);
  ASSERT_TRUE(weighted.has_value());
  EXPECT_EQ(at(*weighted, 3), (P{2.0, 2}));
  EXPECT_EQ(at(*weighted, 4), std::nullopt);

  // A path no shorter than the edge found first keeps that edge's hop count: a->d (2), a->b (1), b->d (1).
  auto keep = shortest_paths(graph_of(4, {{1, 4, 2}, {1, 2, 1}, {2, 4, 1}}), id_of(1), true);
  EXPECT_EQ(at(*keep, 4), (P{2.0, 1}));
  // Zero weights: the node behind the edge has its predecessor's distance.
  auto zero = shortest_paths(graph_of(3, {{1, 2, 0.0}, {2, 3, 0.5}}), id_of(1), true);
  EXPECT_EQ(at(*zero, 2), (P{0.0, 1}));
  EXPECT_EQ(at(*zero, 3), (P{0.5, 2}));

  // Equal distances leave the heap by node id: b (id 2, reached over the zero edge s->c->b, two
  // hops) is popped before a (id 3, one hop), so b reaches t first and t keeps three hops.
  const auto tie = graph_of(5, {{1, 3, 1}, {1, 4, 0}, {4, 2, 1}, {3, 5, 1}, {2, 5, 1}});
  auto tied = shortest_paths(tie, id_of(1), true);
  EXPECT_EQ(at(*tied, 5), (P{2.0, 3}));

  // The source alone; a source outside the projection reaches nothing, not even itself.
  auto alone = shortest_paths(graph_of(2, {}), id_of(2), false);
  EXPECT_EQ(at(*alone, 2), (P{0.0, 0}));
  EXPECT_EQ(at(*alone, 1), std::nullopt);
  auto outside = shortest_paths(g, id_of(9), true);
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(shortest_path_rows(g, *outside).rows.size(), 0u);
  EXPECT_EQ(shortest_path_rows(g, *outside).columns, (std::vector<std::string>{"node_id", "distance", "hops"}));

  // Rows: distance ascending, node id on ties, unreached nodes absent.
  const auto rows = shortest_path_rows(g, *unweighted).rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0].node_if()->id_, id_of(2));
  EXPECT_EQ(rows[2][0].node_if()->id_, id_of(3));
  EXPECT_EQ(rows[2][2], core::RuntimeValue::integer(1));
}

TEST(Triangles, CountsAndCoefficients) {
  // Four nodes joined pairwise.
  auto k4 = triangle_count(graph_of(4, {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}));
  ASSERT_TRUE(k4.has_value());
  EXPECT_EQ(k4->triangles, (std::vector<std::uint64_t>{3, 3, 3, 3}));
  EXPECT_EQ(k4->coefficient, (std::vector<double>{1.0, 1.0, 1.0, 1.0}));

  // A triangle a-b-c plus c-d, and an isolated e. Self loops, a parallel and an opposite edge,
  // negative weights and the projection's direction change nothing.
  const std::vector<E> base = {{1, 2}, {2, 3}, {3, 1}, {3, 4}};
  std::vector<E> noisy = base;
  noisy.insert(noisy.end(), {{1, 1}, {2, 1, -3.0}, {1, 2}, {4, 3, -1.0}});
  for (const auto& [edges, direction] :
       {std::tuple{base, Direction::Natural}, std::tuple{noisy, Direction::Natural},
        std::tuple{noisy, Direction::Reverse}, std::tuple{noisy, Direction::Undirected}}) {
    auto counts = triangle_count(graph_of(5, edges, direction));
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->triangles, (std::vector<std::uint64_t>{1, 1, 1, 0, 0}));
    EXPECT_EQ(counts->coefficient, (std::vector<double>{1.0, 1.0, 1.0 / 3.0, 0.0, 0.0}));
  }

  auto empty = triangle_count(graph_of(0, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->triangles.empty());

  // Rows: triangles descending, then node id.
  const auto g = graph_of(5, base);
  const auto rows = triangle_rows(g, *triangle_count(g)).rows;
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0].node_if()->id_, id_of(1));
  EXPECT_EQ(rows[2][2], core::RuntimeValue::floating(1.0 / 3.0));
  EXPECT_EQ(rows[3][0].node_if()->id_, id_of(4));
}

TEST(LabelPropagation, SweepsAndTies) {
  using C = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    std::uint8_t nodes;
    std::vector<E> edges;
    std::uint64_t max_iterations;
    C expected;
  };
  const std::vector<Case> cases = {
      {"two nodes: 0 takes label 1, 1 keeps it", 2, {{1, 2}}, 10, {0, 0}},
      {"path", 3, {{1, 2}, {2, 3}}, 10, {0, 0, 0}},
      {"triangle", 3, {{1, 2}, {2, 3}, {3, 1}}, 10, {0, 0, 0}},
      {"no sweep", 3, {{1, 2}, {2, 3}}, 0, {0, 1, 2}},
      {"isolated node alone", 3, {{1, 2}}, 10, {0, 0, 1}},
      // One sweep over 0-2, 1-3, 2-3: 0 takes 2, 1 takes 3; 2 sees 2 and 3 and keeps its own;
      // 3 sees 3 and 2 and keeps its own too, though 2 is smaller.
      {"tie with the own label keeps it", 4, {{1, 3}, {2, 4}, {3, 4}}, 1, {0, 1, 0, 1}},
      // Triangles 0-1-2 and 3-4-5 settle on labels 1 and 4; node 6, joined to 0 and 3, sees
      // both once and takes the smaller.
      {"tie between others takes the smaller", 7, {{1, 2}, {2, 3}, {3, 1}, {4, 5}, {5, 6}, {6, 4}, {7, 1}, {7, 4}},
       10, {0, 0, 0, 1, 1, 1, 0}},
      {"parallel, opposite and self loops", 2, {{1, 2}, {2, 1}, {1, 2}, {1, 1, -2.0}}, 10, {0, 0}},
  };
  for (const auto& c : cases) {
    auto result = label_propagation(graph_of(c.nodes, c.edges), c.max_iterations);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
  }
  EXPECT_TRUE(label_propagation(graph_of(0, {}), 10)->empty());
}

TEST(Louvain, LevelsAndEdgeCases) {
  using C = std::vector<std::uint64_t>;
  // Two triangles joined by one edge, the second triangle's edges listed first.
  const std::vector<E> bridged = {{4, 5}, {5, 6}, {6, 4}, {1, 2}, {2, 3}, {3, 1}, {3, 4}};
  // One pass of one level leaves node 3 (joined to the first triangle) alone; zero counts act as one.
  for (const auto& [params, expected] :
       {std::pair{LouvainParams{}, C{0, 0, 0, 1, 1, 1}}, std::pair{LouvainParams{1, 10, 0.0001}, C{0, 0, 0, 1, 1, 1}},
        std::pair{LouvainParams{10, 10, 10.0}, C{0, 0, 0, 1, 1, 1}},
        std::pair{LouvainParams{1, 1, 0.0001}, C{0, 0, 0, 1, 2, 2}},
        std::pair{LouvainParams{0, 0, 0.0001}, C{0, 0, 0, 1, 2, 2}}}) {
    auto result = louvain(graph_of(6, bridged), params);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, expected) << params.max_levels << " " << params.max_iterations;
  }
  // No edges, or weights summing to zero: every node alone, numbered by position.
  EXPECT_EQ(*louvain(graph_of(3, {}), {}), (C{0, 1, 2}));
  EXPECT_EQ(*louvain(graph_of(3, {{1, 2, 1.0}, {2, 3, -1.0}}), {}), (C{0, 1, 2}));
  EXPECT_TRUE(louvain(graph_of(0, {}), {})->empty());
  // An isolated node stays alone beside a pair.
  EXPECT_EQ(*louvain(graph_of(3, {{2, 3}}), {}), (C{0, 1, 1}));

  EXPECT_TRUE(std::signbit(modularity({}, {}, 1.0)));
  // in/m - (tot/2m)^2 per community: one community holding a single edge of weight 1 gives 0.
  const double in[] = {1.0}, tot[] = {2.0};
  EXPECT_EQ(modularity(in, tot, 1.0), 0.0);
}

TEST(FastRp, VectorsAndDeterminism) {
  const auto g = graph_of(4, {{1, 2}, {2, 3, -5.0}});
  FastRpParams params;
  auto first = fast_rp(g, params);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 4u);
  for (const auto& v : *first) EXPECT_EQ(v.size(), 256u);
  EXPECT_EQ(*first, *fast_rp(g, params));
  // Weights do not count; an isolated node has no neighbour to take from.
  EXPECT_EQ(*first, *fast_rp(graph_of(4, {{1, 2, 7.0}, {2, 3}}), params));
  EXPECT_EQ((*first)[3], std::vector<float>(256, 0.0F));
  params.seed = 43;
  EXPECT_NE(*first, *fast_rp(g, params));

  // A single weight 1.0: the random vectors themselves, of length 1, components 0 or +-x.
  FastRpParams raw;
  raw.iteration_weights = {1.0F};
  raw.dimension = 600;
  auto r = fast_rp(g, raw);
  ASSERT_TRUE(r.has_value());
  for (const auto& v : *r) {
    double length = 0.0;
    float magnitude = 0.0F;
    std::size_t positive = 0, negative = 0;
    for (float x : v) {
      length += static_cast<double>(x) * x;
      if (x != 0.0F) {
        if (magnitude == 0.0F) magnitude = std::fabs(x);
        EXPECT_EQ(std::fabs(x), magnitude);
        (x > 0 ? positive : negative)++;
      }
    }
    EXPECT_NEAR(length, 1.0, 1e-5);
    // About a sixth each way.
    EXPECT_GT(positive, 60u);
    EXPECT_LT(positive, 140u);
    EXPECT_GT(negative, 60u);
    EXPECT_LT(negative, 140u);
  }

  // Weight 0.0 alone gives zeros; a self loop lengthens the neighbour list and changes the result.
  FastRpParams none;
  none.iteration_weights = {0.0F};
  const auto zeros = fast_rp(g, none);
  ASSERT_TRUE(zeros.has_value());
  for (const auto& v : *zeros) EXPECT_EQ(v, std::vector<float>(256, 0.0F));
  EXPECT_NE(*first, *fast_rp(graph_of(4, {{1, 2}, {2, 3}, {2, 2}}), params));
  EXPECT_TRUE(fast_rp(graph_of(0, {}), params)->empty());

  // Rows by node id, each a Vector cell of the configured length.
  auto rows = embedding_rows(g, std::move(*first));
  ASSERT_EQ(rows.rows.size(), 4u);
  EXPECT_EQ(rows.rows[0][0].node_if()->id_, id_of(1));
  ASSERT_NE(rows.rows[0][1].get_if<core::FloatVector>(), nullptr);
  EXPECT_EQ(rows.rows[0][1].get_if<core::FloatVector>()->size(), 256u);
}

TEST(ShortestPaths, SourceGivenAsNode) {
  const core::RuntimeValue node = core::RuntimeValue::node(core::NodeValue{id_of(3), {}, {}});
  core::RuntimeMap map;
  map.insert_or_assign("source", node);
  map.insert_or_assign("weighted", core::RuntimeValue::boolean(true));
  const core::RuntimeValue argument = core::RuntimeValue::map(std::move(map));
  auto params = parse_shortest_path_args(std::span(&argument, 1));
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->source, id_of(3));
  EXPECT_TRUE(params->weighted);
}

// Ids beyond one byte, for graphs with more nodes than the deadline's polling interval.
core::NodeId wide_id(std::uint32_t n) {
  std::array<std::uint8_t, 16> bytes{};
  for (int k = 0; k < 4; ++k) bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
  return core::NodeId::from_bytes(bytes);
}

TEST(Deadline, NewAlgorithmsStopWithTheTimeout) {
  // A path of 5000 nodes: more node updates and adjacency entries than one polling interval.
  ProjectionBuilder b;
  for (std::uint32_t i = 1; i < 5000; ++i) b.add_edge(wide_id(i), wide_id(i + 1));
  const GraphProjection path = std::move(b).finish(Direction::Natural);
  ProjectionBuilder dense;
  for (std::uint8_t i = 1; i <= 70; ++i)
    for (std::uint8_t j = 1; j <= 70; ++j) dense.add_edge(id_of(i), id_of(j));
  const GraphProjection clique = std::move(dense).finish(Direction::Natural);

  read::ScopedReadDeadline deadline(read::ReadClock::now());
  auto timed_out = [](const auto& result) { return !result.has_value() && result.error().kind() == AlgoError::Kind::Timeout; };
  EXPECT_TRUE(timed_out(shortest_paths(path, wide_id(1), false)));
  EXPECT_TRUE(timed_out(shortest_paths(path, wide_id(1), true)));
  EXPECT_TRUE(timed_out(triangle_count(clique)));
  EXPECT_TRUE(timed_out(label_propagation(path, 10)));
  EXPECT_TRUE(timed_out(louvain(path, {})));
  EXPECT_TRUE(timed_out(fast_rp(clique, {})));
  // FastRP with a single weight runs no step, so it never polls.
  FastRpParams one;
  one.iteration_weights = {1.0F};
  EXPECT_TRUE(fast_rp(clique, one).has_value());
}

}  // namespace
}  // namespace korvel::algo
