// Random multigraphs (parallel edges, self loops) checked against plain reachability: two nodes
// share a strong component exactly when each reaches the other, a weak one exactly when they are
// linked ignoring direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>

#include "korvel/algo/algorithms.h"
#include "korvel/algo/result_rows.h"

namespace korvel::algo {
namespace {

core::NodeId nth_id(std::uint64_t i) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = static_cast<std::uint8_t>(i >> 8);
  bytes[1] = static_cast<std::uint8_t>(i);
  return core::NodeId::from_bytes(bytes);
}

std::vector<std::vector<bool>> reachability(const GraphProjection& g) {
  const std::uint64_t n = g.node_count();
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  for (std::uint64_t s = 0; s < n; ++s) {
    std::deque<std::uint64_t> queue{s};
    reach[s][s] = true;
    while (!queue.empty()) {
      const std::uint64_t v = queue.front();
      queue.pop_front();
      for (std::uint64_t w : g.neighbours(v))
        if (!reach[s][w]) {
          reach[s][w] = true;
          queue.push_back(w);
        }
    }
  }
  return reach;
}

TEST(RandomGraphs, ComponentsMatchReachabilityAndInvariantsHold) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t n = 1 + rng() % 40;
    const std::uint64_t m = rng() % (3 * n);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (std::uint64_t e = 0; e < m; ++e) edges.emplace_back(rng() % n, rng() % n);
    // Nodes in a shuffled id order, so node index and id order differ.
    std::vector<std::uint64_t> order(n);
    for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    auto build = [&](Direction direction) {
      ProjectionBuilder b;
      for (std::uint64_t i : order) b.add_node(nth_id(i));
      for (auto [s, d] : edges) {
        b.add_edge(nth_id(s), nth_id(d));
        if (direction == Direction::Undirected && s != d) b.add_edge(nth_id(d), nth_id(s));
      }
      return std::move(b).finish(direction);
    };
    const GraphProjection directed = build(Direction::Natural);
    const GraphProjection undirected = build(Direction::Undirected);
    const auto reach = reachability(directed);
    const auto linked = reachability(undirected);
    const auto scc = *strongly_connected_components(directed);
    const auto wcc = *weakly_connected_components(directed);
    const auto undirected_scc = *strongly_connected_components(undirected);
    for (std::uint64_t a = 0; a < n; ++a)
      for (std::uint64_t b = 0; b < n; ++b) {
        EXPECT_EQ(scc[a] == scc[b], reach[a][b] && reach[b][a]);
        EXPECT_EQ(wcc[a] == wcc[b], linked[a][b]);
        EXPECT_EQ(undirected_scc[a] == undirected_scc[b], linked[a][b]);
      }
    // Dense ids; an edge between components points to one completed earlier.
    for (const auto* ids : {&scc, &wcc}) {
      std::vector<bool> seen(n, false);
      for (auto c : *ids) seen[c] = true;
      const auto count = static_cast<std::uint64_t>(std::count(seen.begin(), seen.end(), true));
      EXPECT_EQ(*std::max_element(ids->begin(), ids->end()), count - 1);
    }
    for (std::uint64_t v = 0; v < n; ++v)
      for (std::uint64_t w : directed.neighbours(v)) EXPECT_LE(scc[w], scc[v]);

    const auto degrees = *degree_centrality(directed);
    EXPECT_EQ(std::accumulate(degrees.in.begin(), degrees.in.end(), std::uint64_t{0}), m);
    EXPECT_EQ(std::accumulate(degrees.out.begin(), degrees.out.end(), std::uint64_t{0}), m);

    const auto ranks = *pagerank(directed, {});
    EXPECT_NEAR(std::accumulate(ranks.begin(), ranks.end(), 0.0), 1.0, 1e-12);
    // Betweenness of a node that has no in- or no out-entry (self loops aside) is zero.
    const auto between = *betweenness_centrality(directed);
    for (std::uint64_t v = 0; v < n; ++v) {
      EXPECT_GE(between[v], 0.0);
      if (degrees.in[v] == 0 || degrees.out[v] == 0) {
        EXPECT_EQ(between[v], 0.0);
      }
    }
  }
}

// The weak component ids of a plain sequential union-find, numbered by first node.
std::vector<std::uint64_t> sequential_components(std::uint64_t n,
                                                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges) {
  std::vector<std::uint64_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::uint64_t{0});
  auto find = [&](std::uint64_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (auto [s, d] : edges) parent[find(s)] = find(d);
  std::vector<std::uint64_t> expected(n);
  std::vector<std::uint64_t> id_of_root(n, n);
  std::uint64_t next = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    std::uint64_t& id = id_of_root[find(v)];
    if (id == n) id = next++;
    expected[v] = id;
  }
  return expected;
}

// One large set of dense nodes, which the union pass picks out after a few edges per node, and
// many small sets that only later edges of its nodes (past the first few in their lists) reach,
// in either direction.
TEST(RandomGraphs, WeakComponentsBesideALargeSet) {
  std::mt19937_64 rng(7);
  const std::uint64_t n = 40000;
  const std::uint64_t large = 30000;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  for (std::uint64_t v = 0; v < large; ++v)
    for (int k = 0; k < 4; ++k) edges.emplace_back(v, rng() % large);
  // Pairs of small nodes, then links from large nodes' later edges into some of them and from some
  // small nodes into the large set.
  for (std::uint64_t v = large; v + 1 < n; v += 2) edges.emplace_back(v, v + 1);
  for (int e = 0; e < 300; ++e) edges.emplace_back(rng() % large, large + rng() % (n - large));
  for (int e = 0; e < 300; ++e) edges.emplace_back(large + rng() % (n - large), rng() % large);
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::shuffle(order.begin(), order.end(), rng);
  ProjectionBuilder b;
  for (std::uint64_t i : order) b.add_node(nth_id(i));
  for (auto [s, d] : edges) b.add_edge_at(s, d, 1.0);
  const GraphProjection g = std::move(b).finish(Direction::Natural);
  const auto got = weakly_connected_components(g);
  ASSERT_TRUE(got.has_value());
  const auto expected = sequential_components(n, edges);
  EXPECT_EQ(*got, expected);
  EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 1000u);
}

// Large enough for the union pass to run as many tasks: the ids are those of a plain sequential
// union-find numbered by first node, and the rows ascend by (component, node id) although the node
// list is in shuffled id order.
TEST(RandomGraphs, WeakComponentsOfAGraphSplitAcrossTasks) {
  std::mt19937_64 rng(49);
  const std::uint64_t n = 50000;
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::shuffle(order.begin(), order.end(), rng);
  ProjectionBuilder b;
  for (std::uint64_t i : order) b.add_node(nth_id(i));
  // Edges within blocks of 1000 nodes and a few across, so that many components of many sizes stay.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  for (std::uint64_t e = 0; e < 45000; ++e) {
    const std::uint64_t block = rng() % 50;
    edges.emplace_back(block * 1000 + rng() % 1000, block * 1000 + rng() % 1000);
  }
  for (int e = 0; e < 20; ++e) edges.emplace_back(rng() % n, rng() % n);
  for (auto [s, d] : edges) b.add_edge_at(s, d, 1.0);
  const GraphProjection g = std::move(b).finish(Direction::Natural);

  const auto expected = sequential_components(n, edges);
  const auto got = weakly_connected_components(g);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, expected);
  EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 100u);

  const AlgoRows rows = component_rows(g, *got);
  ASSERT_EQ(rows.rows.size(), n);
  for (std::size_t r = 1; r < n; ++r) {
    const auto& a = rows.rows[r - 1];
    const auto& c = rows.rows[r];
    const auto key = [](const core::RuntimeList& row) {
      return std::make_pair(*row[1].get_if<std::int64_t>(), row[0].node_if()->id_);
    };
    ASSERT_LT(key(a), key(c)) << "row " << r;
  }
}

}  // namespace
}  // namespace korvel::algo
