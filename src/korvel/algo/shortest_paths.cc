// Single-source shortest paths: breadth-first by edge count, or Dijkstra with a binary heap and
// lazy deletion (stale entries are skipped when popped, never removed).
#include <bit>
#include <cstdint>
#include <queue>
#include <vector>

#include "korvel/algo/algorithms.h"

namespace korvel::algo {
namespace {

constexpr std::uint64_t kDeadlineEvery = 4096;

// A signed key whose order is the IEEE total order of the double: negative values have their
// magnitude bits flipped so they sort below, and -0.0 below 0.0.
std::int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

struct HeapEntry {
  std::int64_t key;
  double distance;
  std::uint64_t node;
};

ShortestPaths empty_paths(std::uint64_t n) {
  return ShortestPaths{std::vector<std::uint8_t>(n, 0), std::vector<double>(n, 0.0),
                       std::vector<std::uint64_t>(n, 0)};
}

Result<void> breadth_first(const GraphProjection& graph, std::uint64_t source, ShortestPaths& out) {
  std::vector<std::uint64_t> queue{source};
  out.reached[source] = 1;
  std::uint64_t steps = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t u = queue[head];
    const double d = out.distance[u] + 1.0;
    const std::uint64_t h = out.hops[u] + 1;
    for (std::uint64_t x : graph.neighbours(u)) {
      if (++steps % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      if (out.reached[x]) continue;
      out.reached[x] = 1;
      out.distance[x] = d;
      out.hops[x] = h;
      queue.push_back(x);
    }
  }
  return {};
}

Result<void> dijkstra(const GraphProjection& graph, std::uint64_t source, ShortestPaths& out) {
  // The smallest distance first by total order; equal distances by the smaller node id.
  auto later = [&](const HeapEntry& a, const HeapEntry& b) {
    if (a.key != b.key) return a.key > b.key;
    return graph.node(a.node) > graph.node(b.node);
  };
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, decltype(later)> heap(later);
  out.reached[source] = 1;
  heap.push(HeapEntry{total_order_key(0.0), 0.0, source});
  std::uint64_t steps = 0;
  while (!heap.empty()) {
    const HeapEntry top = heap.top();
    heap.pop();
    const std::uint64_t u = top.node;
    if (top.distance > out.distance[u]) continue;
    const std::uint64_t h = out.hops[u] + 1;
    const auto targets = graph.neighbours(u);
    const auto weights = graph.weights(u);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      if (++steps % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      const std::uint64_t x = targets[k];
      const double nd = weights[k] + top.distance;
      if (out.reached[x] && !(out.distance[x] > nd)) continue;
      out.reached[x] = 1;
      out.distance[x] = nd;
      out.hops[x] = h;
      heap.push(HeapEntry{total_order_key(nd), nd, x});
    }
  }
  return {};
}

}  // namespace

Result<ShortestPaths> shortest_paths(const GraphProjection& graph, const core::NodeId& source, bool weighted) {
  const std::uint64_t n = graph.node_count();
  auto start = graph.index_of(source);
  if (!start) return empty_paths(n);
  ShortestPaths out = empty_paths(n);
  if (weighted)
    KORVEL_TRY(dijkstra(graph, *start, out));
  else
    KORVEL_TRY(breadth_first(graph, *start, out));
  return out;
}

}  // namespace korvel::algo
