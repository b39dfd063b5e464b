// Weak components by union-find (union by rank, path halving) and strong components by Tarjan's
// algorithm with an explicit call stack, so a long path needs no deep machine stack.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/algo/algorithms.h"

namespace korvel::algo {
namespace {

constexpr std::uint64_t kDeadlineEvery = 4096;

std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

Result<std::vector<std::uint64_t>> weakly_connected_components(const GraphProjection& graph) {
  const std::uint64_t n = graph.node_count();
  std::vector<std::uint64_t> parent(n);
  std::vector<std::uint8_t> rank(n, 0);
  for (std::uint64_t i = 0; i < n; ++i) parent[i] = i;
  std::uint64_t steps = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    for (std::uint64_t w : graph.neighbours(v)) {
      if (++steps % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      const std::uint64_t a = find_root(parent, v);
      const std::uint64_t b = find_root(parent, w);
      if (a == b) continue;
      if (rank[a] < rank[b]) {
        parent[a] = b;
      } else if (rank[b] < rank[a]) {
        parent[b] = a;
      } else {
        parent[b] = a;
        ++rank[a];
      }
    }
  }
  std::vector<std::uint64_t> component(n);
  std::unordered_map<std::uint64_t, std::uint64_t> id_of_root;
  for (std::uint64_t v = 0; v < n; ++v) {
    if ((v + 1) % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
    const std::uint64_t root = find_root(parent, v);
    auto [it, inserted] = id_of_root.try_emplace(root, id_of_root.size());
    component[v] = it->second;
  }
  return component;
}

Result<std::vector<std::uint64_t>> strongly_connected_components(const GraphProjection& graph) {
  const std::uint64_t n = graph.node_count();
  constexpr std::int64_t kUnvisited = -1;
  std::vector<std::int64_t> index(n, kUnvisited);
  std::vector<std::int64_t> low(n, 0);
  std::vector<std::uint8_t> on_stack(n, 0);
  std::vector<std::uint64_t> component(n, 0);
  std::vector<std::uint64_t> stack;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::int64_t visits = 0;
  std::uint64_t components = 0;
  std::uint64_t steps = 0;
  for (std::uint64_t start = 0; start < n; ++start) {
    if (index[start] != kUnvisited) continue;
    calls.emplace_back(start, 0);
    while (!calls.empty()) {
      if (++steps % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      auto& [v, k] = calls.back();
      if (k == 0 && index[v] == kUnvisited) {
        index[v] = low[v] = visits++;
        stack.push_back(v);
        on_stack[v] = 1;
      }
      const auto next = graph.neighbours(v);
      if (k < next.size()) {
        const std::uint64_t w = next[k++];
        if (index[w] == kUnvisited)
          calls.emplace_back(w, 0);  // invalidates v and k; they are not used again this step
        else if (on_stack[w])
          low[v] = std::min(low[v], index[w]);
        continue;
      }
      const std::uint64_t done = v;
      if (low[done] == index[done]) {
        for (;;) {
          const std::uint64_t x = stack.back();
          stack.pop_back();
          on_stack[x] = 0;
          component[x] = components;
          if (x == done) break;
        }
        ++components;
      }
      calls.pop_back();
      if (!calls.empty()) {
        const std::uint64_t u = calls.back().first;
        low[u] = std::min(low[u], low[done]);
      }
    }
  }
  return component;
}

}  // namespace korvel::algo
