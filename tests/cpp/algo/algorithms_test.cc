/*
 * Checks the graph algorithms, the parsing of PageRank arguments and the ordering of result rows
 * against values from networkx or worked out by hand. Small graphs are built directly with
 * ProjectionBuilder, while the larger reference graph goes through GraphWorld in two storage
 * setups that must agree. Results are vectors indexed by a node's position in the projection, so
 * where nodes are added as 1, 2, 3 and so on, entry v belongs to id v + 1. Timeouts are provoked
 * by a scoped deadline of "now", which affects the calls made after it in the same scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph_world.h"
#include "korvel/algo/algorithms.h"
#include "korvel/algo/arguments.h"
#include "korvel/algo/result_rows.h"
#include "korvel/read/read_deadline.h"

namespace korvel::algo {
namespace {

using core::PropertyValue;
using core::RuntimeValue;
using testing::GraphWorld;
using testing::id_of;

// Adding the nodes first, in id order, fixes their positions and lets isolated nodes exist. For
// Undirected each edge is also added backwards, except a self loop, which would otherwise count
// twice at its node.
GraphProjection from_edges(std::uint8_t nodes, const std::vector<std::pair<std::uint8_t, std::uint8_t>>& edges,
                           Direction direction = Direction::Natural) {
  ProjectionBuilder b;
  for (std::uint8_t n = 1; n <= nodes; ++n) b.add_node(id_of(n));
  for (auto [s, d] : edges) {
    b.add_edge(id_of(s), id_of(d));
    if (direction == Direction::Undirected && s != d) b.add_edge(id_of(d), id_of(s));
  }
  return std::move(b).finish(direction);
}

// Eight nodes 1..8 (8 isolated, so dangling), weights mixed integer and float, a self loop.
// Expected values below come from networkx 3.6.1 on the same graph:
//   G = nx.DiGraph(); G.add_nodes_from(range(1, 9)); G.add_weighted_edges_from(kOracleEdges)
//   pagerank(G, alpha=0.85, tol=1e-15) (pure-Python variant), betweenness_centrality(G, normalized=False),
//   and the same on G.reverse().
struct OracleEdge {
  // An empty weight stands for an edge listed without one, which lets the reference graph mix
  // weighted and unweighted edges.
  std::uint8_t src, dst;
  std::optional<PropertyValue> weight;
};
const std::vector<OracleEdge> kOracleEdges = {
    {1, 2, {}}, {1, 3, PropertyValue::i64(3)}, {2, 3, {}}, {3, 1, {}}, {3, 4, PropertyValue::f64(2.5)},
    {4, 5, {}}, {5, 5, {}},                    {5, 6, {}}, {6, 4, {}}, {7, 6, {}}};
// Nodes 7 and 8 share the lowest score because neither has an incoming edge, which leaves them
// only the evenly spread part of the rank.
const double kPageRankNatural[] = {0.03794349321219301, 0.029042013286611996, 0.06985370919541423,
                                   0.23511828601170817, 0.3840514158069074,   0.20203304052912346,
                                   0.020979020979020983, 0.020979020979020983};
// With the edges turned round, node 7 receives rank from 6, so only node 8 stays at the minimum.
const double kPageRankReverse[] = {0.3234270716791077,  0.09757347742801586, 0.33627326691124554,
                                   0.058050337511152725, 0.07514101012182492, 0.04021334731922814,
                                   0.043206080820048676, 0.026115408209376488};
// For node 4, the six pairs from {1, 2, 3} to {5, 6} pass through it, as do 6 to 5 and 7 to 5,
// which makes 8. Reversing every edge reverses each shortest path but keeps its inner nodes, so
// one table serves both directions.
const double kBetweenness[] = {1.0, 0.0, 7.0, 8.0, 4.0, 3.0, 0.0, 0.0};  // natural and reverse alike

class OracleGraph : public ::testing::TestWithParam<bool> {
 protected:
  // Builds the reference graph anew on each call and projects it in the given direction. The test
  // parameter picks flush() or commit() as the last step before projecting, and the expected
  // values are the same for both.
  GraphProjection project(Direction direction) {
    GraphWorld w;
    for (std::uint8_t n = 1; n <= 8; ++n) w.node(n, n <= 6 ? "A" : "B");
    for (const auto& e : kOracleEdges) w.edge("T", e.src, e.dst, e.weight);
    if (GetParam()) w.flush(); else w.commit();
    ProjectionOptions options;
    options.direction = direction;
    return w.project(options);
  }
};

TEST_P(OracleGraph, PageRankMatchesNetworkx) {
  // The tolerance lies far below the 1e-9 allowed in the comparison, and the iteration limit is
  // generous, so stopping early cannot account for a mismatch.
  const PageRankParams tight{0.85, 10000, 1e-14};
  for (auto [direction, expected] : {std::pair{Direction::Natural, kPageRankNatural},
                                     std::pair{Direction::Reverse, kPageRankReverse}}) {
    GraphProjection g = project(direction);
    // The loop below reads eight entries through plain pointers, as std::pair decays the arrays,
    // so a wrong node count has to end the test here.
    ASSERT_EQ(g.node_count(), 8u);
    auto scores = pagerank(g, tight);
    ASSERT_TRUE(scores.has_value());
    double sum = 0.0;
    for (std::uint64_t v = 0; v < 8; ++v) {
      EXPECT_NEAR((*scores)[v], expected[v], 1e-9) << "node " << v + 1;
      sum += (*scores)[v];
    }
    // The ranks still add up to 1 although node 8 has no outgoing edge: the rank of dangling nodes
    // is spread again, not lost.
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
}

TEST_P(OracleGraph, BetweennessComponentsAndDegreesMatch) {
  for (Direction direction : {Direction::Natural, Direction::Reverse}) {
    GraphProjection g = project(direction);
    auto scores = betweenness_centrality(g);
    ASSERT_TRUE(scores.has_value());
    for (std::uint64_t v = 0; v < 8; ++v) EXPECT_NEAR((*scores)[v], kBetweenness[v], 1e-9) << "node " << v + 1;
  }
  GraphProjection g = project(Direction::Natural);
  // Tarjan completes {4,5,6} first (reached from 3), then {1,2,3}; 7 and 8 follow in node order.
  EXPECT_EQ(*strongly_connected_components(g), (std::vector<std::uint64_t>{1, 1, 1, 0, 0, 0, 2, 3}));
  // Node 7 joins the large component through its single edge to 6; node 8 has no edges and stands
  // alone.
  EXPECT_EQ(*weakly_connected_components(g), (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  auto degrees = degree_centrality(g);
  // Degrees count edges and ignore weights: node 1 has out-degree 2 although one of its edges
  // weighs 3.
  EXPECT_EQ(degrees->out, (std::vector<std::uint64_t>{2, 1, 2, 1, 2, 1, 1, 0}));
  EXPECT_EQ(degrees->in, (std::vector<std::uint64_t>{1, 1, 2, 2, 2, 2, 0, 0}));
  auto undirected = degree_centrality(project(Direction::Undirected));
  // Each entry is in plus out from above, less one for a self loop: node 5 has 2 + 2 - 1 = 3. The
  // edges 1→3 and 3→1 are not merged, so both count at node 1.
  EXPECT_EQ(undirected->out, (std::vector<std::uint64_t>{3, 2, 4, 3, 3, 3, 1, 0}));
  EXPECT_EQ(undirected->in, undirected->out);
}

INSTANTIATE_TEST_SUITE_P(MemtableAndTables, OracleGraph, ::testing::Values(false, true));

TEST(PageRank, ParametersAndEdgeCases) {
  EXPECT_TRUE(pagerank(GraphProjection{}, {})->empty());
  GraphProjection three = from_edges(3, {{1, 2}});
  // With no iterations allowed, the uniform starting vector comes back unchanged.
  EXPECT_EQ(*pagerank(three, {0.85, 0, 1e-6}), (std::vector<double>(3, 1.0 / 3.0)));
  // Damping 0: exactly 1/N after one iteration whatever the edges.
  EXPECT_EQ(*pagerank(three, {0.0, 1, 1e-6}), (std::vector<double>(3, 1.0 / 3.0)));
  // A lone node keeps the whole rank, whether it is dangling or passes everything to itself
  // through a loop.
  for (auto loops : {std::vector<std::pair<std::uint8_t, std::uint8_t>>{}, {{1, 1}}})
    EXPECT_EQ(*pagerank(from_edges(1, loops), {}), (std::vector<double>{1.0}));

  // Weight 3 to node 2 and 1 to node 3 from node 1; one iteration, damping 1, by hand:
  // start 1/3 each; 2 and 3 dangle (mass 2/3 spread: 2/9 each); node 1 passes 1/3 as 3:1.
  ProjectionBuilder b;
  for (std::uint8_t n = 1; n <= 3; ++n) b.add_node(id_of(n));
  b.add_edge(id_of(1), id_of(2), 3.0);
  b.add_edge(id_of(1), id_of(3), 1.0);
  // Damping 1 removes the evenly spread base share, leaving only the dangling mass and what the
  // edges carry.
  auto one = pagerank(std::move(b).finish(Direction::Natural), {1.0, 1, 0.0});
  EXPECT_DOUBLE_EQ((*one)[0], 2.0 / 9.0);
  // Node 2 gets three quarters of node 1's third, 1/4; node 3 gets the remaining quarter, 1/12.
  // With three times 2/9 the ranks add up to 1.
  EXPECT_DOUBLE_EQ((*one)[1], 2.0 / 9.0 + 0.25);
  EXPECT_DOUBLE_EQ((*one)[2], 2.0 / 9.0 + 1.0 / 12.0);

  // Edges of weight 0 or below pass nothing: the node is dangling and the ranks stay uniform.
  ProjectionBuilder z;
  for (std::uint8_t n = 1; n <= 2; ++n) z.add_node(id_of(n));
  z.add_edge(id_of(1), id_of(2), 0.0);
  z.add_edge(id_of(1), id_of(2), -2.0);
  EXPECT_EQ(*pagerank(std::move(z).finish(Direction::Natural), {}), (std::vector<double>{0.5, 0.5}));

  // A NaN weight passes nothing and poisons nothing: the positive edge carries the whole rank.
  ProjectionBuilder q;
  // No add_node calls are needed here: the edges themselves bring in nodes 1, 2 and 3, in that
  // order.
  q.add_edge(id_of(1), id_of(2), std::numeric_limits<double>::quiet_NaN());
  q.add_edge(id_of(1), id_of(3), 2.0);
  auto with_nan = *pagerank(std::move(q).finish(Direction::Natural), {});
  // One NaN term makes the whole sum NaN, so a single check covers all three ranks.
  EXPECT_FALSE(std::isnan(with_nan[0] + with_nan[1] + with_nan[2]));
  EXPECT_LT(with_nan[1], with_nan[2]);
  EXPECT_NEAR(with_nan[0] + with_nan[1] + with_nan[2], 1.0, 1e-12);
}

TEST(PageRank, DeadlineStopsBeforeAnIteration) {
  GraphProjection g = from_edges(2, {{1, 2}});
  // A deadline of the current moment has already passed by the time an algorithm looks at it. It
  // stays in force until the end of the test, so the graph is built beforehand.
  read::ScopedReadDeadline deadline(read::ReadClock::now());
  // No iteration runs, so the deadline is not consulted.
  EXPECT_EQ(*pagerank(g, {0.85, 0, 1e-6}), (std::vector<double>{0.5, 0.5}));
  // The default parameters do allow iterations, so the deadline is met, and the result is an error
  // instead of partial ranks.
  auto stopped = pagerank(g, {});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), AlgoError::Kind::Timeout);
}

// When several arguments are wrong, the error names the first in the order damping,
// max_iterations, tolerance. The two cases with a bad tolerance and a second bad entry pin this
// down, whatever order the map was written in.
TEST(PageRank, ArgumentsCheckedInOrder) {
  auto map = [](core::RuntimeMap m) { return std::vector<RuntimeValue>{RuntimeValue::map(std::move(m))}; };
  const std::string damping = "algo.pagerank `damping` must be a number";
  const std::string iterations = "algo.pagerank `max_iterations` must be a non-negative integer";
  const std::string tolerance = "algo.pagerank `tolerance` must be a number";
  struct Case {
    std::vector<RuntimeValue> args;
    std::string error;
  } cases[] = {
      {{RuntimeValue::map({}), RuntimeValue::map({})}, "algo.pagerank takes at most one (map) argument"},
      {{RuntimeValue::integer(1)}, "algo.pagerank expects a single map argument, e.g. {damping: 0.9}"},
      {map({{"damping", RuntimeValue::null()}}), damping},
      {map({{"max_iterations", RuntimeValue::floating(20.0)}}), iterations},
      {map({{"max_iterations", RuntimeValue::integer(-1)}}), iterations},
      {map({{"tolerance", RuntimeValue::string("x")}}), tolerance},
      {map({{"tolerance", RuntimeValue::null()}, {"max_iterations", RuntimeValue::null()}}), iterations},
      {map({{"tolerance", RuntimeValue::null()}, {"damping", RuntimeValue::null()}}), damping},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pagerank_args(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  auto defaults = parse_pagerank_args({});
  EXPECT_EQ(defaults->damping, 0.85);
  EXPECT_EQ(defaults->max_iterations, 100u);
  EXPECT_EQ(defaults->tolerance, 0.000001);
  // Integers are accepted where a number is wanted and become doubles, a negative tolerance is
  // passed on as given, and the unknown key "foo" is ignored.
  auto given = parse_pagerank_args(map({{"damping", RuntimeValue::integer(1)},
                                        {"max_iterations", RuntimeValue::integer(0)},
                                        {"tolerance", RuntimeValue::integer(-3)},
                                        {"foo", RuntimeValue::integer(1)}}));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->damping, 1.0);
  EXPECT_EQ(given->max_iterations, 0u);
  EXPECT_EQ(given->tolerance, -3.0);
}

TEST(Components, SmallCasesAndDeepPath) {
  EXPECT_TRUE(weakly_connected_components(GraphProjection{})->empty());
  EXPECT_TRUE(strongly_connected_components(GraphProjection{})->empty());
  // d→a and c→b: a, d form component 0 and b, c component 1.
  EXPECT_EQ(*weakly_connected_components(from_edges(4, {{4, 1}, {3, 2}})), (std::vector<std::uint64_t>{0, 1, 1, 0}));
  // Components are numbered as they are completed: node 3 has no way back and finishes first as 0,
  // then the cycle of 1 and 2 becomes 1.
  EXPECT_EQ(*strongly_connected_components(from_edges(3, {{1, 2}, {2, 1}, {2, 3}})),
            (std::vector<std::uint64_t>{1, 1, 0}));
  EXPECT_EQ(*strongly_connected_components(from_edges(3, {{1, 2}, {2, 3}})), (std::vector<std::uint64_t>{2, 1, 0}));
  // With the mirrored edges each neighbour can be reached both ways, so the path collapses into
  // one component; the loop and the repeated edge change nothing.
  EXPECT_EQ(*strongly_connected_components(from_edges(3, {{1, 2}, {2, 3}, {1, 1}, {1, 2}}, Direction::Undirected)),
            (std::vector<std::uint64_t>{0, 0, 0}));

  // A path far longer than any machine stack would allow by recursion; closing it makes one cycle.
  ProjectionBuilder b;
  const std::uint64_t n = 200000;
  std::vector<core::NodeId> ids(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    // Writes i with its highest byte first, so the ids sort bytewise in the order of i: 258 gives
    // bytes[6] = 1 and bytes[7] = 2. The other eight bytes stay zero.
    for (int k = 0; k < 8; ++k) bytes[7 - k] = static_cast<std::uint8_t>(i >> (8 * k));
    ids[i] = core::NodeId::from_bytes(bytes);
  }
  for (std::uint64_t i = 0; i + 1 < n; ++i) b.add_edge(ids[i], ids[i + 1]);
  b.add_edge(ids[n - 1], ids[0]);
  GraphProjection cycle = std::move(b).finish(Direction::Natural);
  auto scc = strongly_connected_components(cycle);
  ASSERT_TRUE(scc.has_value());
  // Numbering starts at 0, so a maximum of 0 means all 200000 nodes fell into one component.
  EXPECT_EQ(*std::max_element(scc->begin(), scc->end()), 0u);
}

TEST(Centrality, SmallCases) {
  // a→b twice and b→b.
  auto d = degree_centrality(from_edges(2, {{1, 2}, {1, 2}, {2, 2}}));
  // Parallel edges count separately and a loop counts once on each side: node 2 has in-degree 2 +
  // 1 = 3 and out-degree 1.
  EXPECT_EQ(d->in, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(d->out, (std::vector<std::uint64_t>{2, 1}));
  auto path = from_edges(3, {{1, 2}, {2, 3}});
  EXPECT_EQ(*betweenness_centrality(path), (std::vector<double>{0.0, 1.0, 0.0}));
  EXPECT_EQ(*betweenness_centrality(from_edges(3, {{1, 2}, {2, 3}}, Direction::Reverse)),
            (std::vector<double>{0.0, 1.0, 0.0}));
  auto undirected = from_edges(3, {{1, 2}, {2, 3}}, Direction::Undirected);
  // Both ordered pairs, 1 to 3 and 3 to 1, pass through node 2, so the raw score is 2. The halving
  // for undirected graphs belongs to betweenness_rows, tested below.
  EXPECT_EQ(*betweenness_centrality(undirected), (std::vector<double>{0.0, 2.0, 0.0}));
  // Diamond a→b→d, a→c→d.
  EXPECT_EQ(*betweenness_centrality(from_edges(4, {{1, 2}, {1, 3}, {2, 4}, {3, 4}})),
            (std::vector<double>{0.0, 0.5, 0.5, 0.0}));
  EXPECT_TRUE(betweenness_centrality(GraphProjection{})->empty());
  read::ScopedReadDeadline deadline(read::ReadClock::now());
  // The path has just three nodes, so this passes only if the deadline is consulted on a tiny
  // graph as well.
  auto stopped = betweenness_centrality(path);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), AlgoError::Kind::Timeout);
}

// Reduces rows to their order, as the first id byte of each row's node. Column 0 must hold a node,
// and the ids must come from id_of, for the numbers to mean anything.
std::vector<int> row_nodes(const AlgoRows& rows) {
  std::vector<int> out;
  for (const auto& row : rows.rows) out.push_back(row[0].node_if()->id_.bytes()[0]);
  return out;
}

TEST(ResultRows, ColumnsAndOrders) {
  GraphProjection four = from_edges(4, {{3, 1}, {3, 2}, {4, 1}, {1, 1}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto scored = pagerank_rows(four, {0.25, nan, 0.5, 0.25});
  EXPECT_EQ(scored.columns, (std::vector<std::string>{"node_id", "score"}));
  // Scores sort from high to low, ties by id, and NaN goes last: 3 has 0.5, then 1 and 4 tie at
  // 0.25, then 2.
  EXPECT_EQ(row_nodes(scored), (std::vector<int>{3, 1, 4, 2}));
  EXPECT_EQ(scored.rows[0][1], RuntimeValue::floating(0.5));
  EXPECT_EQ(scored.rows[0][0], RuntimeValue::node(core::NodeValue{id_of(3), {}, {}}));
  // -0.0 and 0.0 count as a tie, so node 1 stays ahead of node 2.
  EXPECT_EQ(row_nodes(pagerank_rows(four, {-0.0, 0.0, 1.0, nan})), (std::vector<int>{3, 1, 2, 4}));

  auto halved = betweenness_rows(from_edges(3, {{1, 2}, {2, 3}}, Direction::Undirected), {0.0, 2.0, 0.0});
  // An undirected projection finds each path from both ends, so the row shows 2.0 / 2 = 1.0. The
  // directed graph below keeps its 2.0.
  EXPECT_EQ(halved.rows[0][1], RuntimeValue::floating(1.0));
  EXPECT_EQ(betweenness_rows(four, {0.0, 2.0, 0.0, 0.0}).rows[0][1], RuntimeValue::floating(2.0));

  auto components = component_rows(four, {1, 0, 1, 0});
  EXPECT_EQ(components.columns, (std::vector<std::string>{"node_id", "component"}));
  // Component rows go by component number, then by id: nodes 2 and 4 in component 0 come before 1
  // and 3 in component 1.
  EXPECT_EQ(row_nodes(components), (std::vector<int>{2, 4, 1, 3}));
  EXPECT_EQ(components.rows[2][1], RuntimeValue::integer(1));

  // in/out: 1: 3/1, 2: 1/0, 3: 0/2, 4: 0/1 → degrees 4, 1, 2, 1.
  auto degrees = degree_rows(four, *degree_centrality(four));
  EXPECT_EQ(degrees.columns, (std::vector<std::string>{"node_id", "in_degree", "out_degree", "degree"}));
  // Rows are ordered by total degree, highest first, and nodes 2 and 4, tied at 1, by id.
  EXPECT_EQ(row_nodes(degrees), (std::vector<int>{1, 3, 2, 4}));
  EXPECT_EQ(degrees.rows[0], (core::RuntimeList{RuntimeValue::node(core::NodeValue{id_of(1), {}, {}}),
                                                RuntimeValue::integer(3), RuntimeValue::integer(1),
                                                RuntimeValue::integer(4)}));
  EXPECT_TRUE(pagerank_rows(GraphProjection{}, {}).rows.empty());

  // A node list out of id order (4, 2, 3, 1) still gives rows in id order on ties, and ids that
  // are not dense (the rows' own sort) order like dense ones.
  ProjectionBuilder b;
  for (int i : {4, 2, 3, 1}) b.add_node(id_of(i));
  const GraphProjection shuffled = std::move(b).finish(Direction::Natural);
  // Positions follow the order of insertion, so the first and third scores, 0.5, belong to nodes 4
  // and 3; the tie then puts 3 before 4.
  EXPECT_EQ(row_nodes(pagerank_rows(shuffled, {0.5, 0.25, 0.5, 0.25})), (std::vector<int>{3, 4, 1, 2}));
  EXPECT_EQ(row_nodes(component_rows(shuffled, {1, 0, 1, 0})), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(row_nodes(component_rows(shuffled, {9, 7, 9, 7})), (std::vector<int>{1, 2, 3, 4}));
  // Component numbers are shown as given, not renumbered: the third row is node 3 with its 9.
  EXPECT_EQ(component_rows(shuffled, {9, 7, 9, 7}).rows[2][1], RuntimeValue::integer(9));
}

}  // namespace
}  // namespace korvel::algo

namespace korvel::algo {
namespace {

// The loops poll the deadline every 4096 steps: a graph with more edges than that stops each one.
TEST(Deadline, EveryLoopStopsWithTheTimeout) {
  // All ordered pairs of 70 nodes, loops included, give 4900 edges, enough to pass the 4096 steps
  // between two looks at the deadline.
  ProjectionBuilder b;
  for (std::uint8_t i = 1; i <= 70; ++i)
    for (std::uint8_t j = 1; j <= 70; ++j) b.add_edge(testing::id_of(i), testing::id_of(j));
  const GraphProjection g = std::move(b).finish(Direction::Natural);
  read::ScopedReadDeadline deadline(read::ReadClock::now());
  // Generic because the algorithms return different value types; it also checks the error kind, so
  // a failure for another reason does not pass.
  auto timed_out = [](const auto& result) { return !result.has_value() && result.error().kind() == AlgoError::Kind::Timeout; };
  EXPECT_TRUE(timed_out(weakly_connected_components(g)));
  EXPECT_TRUE(timed_out(strongly_connected_components(g)));
  EXPECT_TRUE(timed_out(degree_centrality(g)));
  EXPECT_TRUE(timed_out(betweenness_centrality(g)));
  EXPECT_TRUE(timed_out(triangle_count(g)));
}

}  // namespace
}  // namespace korvel::algo
