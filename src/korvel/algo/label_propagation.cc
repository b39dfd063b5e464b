// Label propagation over the undirected simple view: in each sweep a node takes the label most of
// its neighbours carry, keeping its own on a tie with it, else the smallest tied label. Labels are
// node indices, so the per-node tally is a dense array reset through the labels it touched.
#include <cstdint>
#include <vector>

#include "korvel/algo/algorithms.h"

namespace korvel::algo {
namespace {
constexpr std::uint64_t kDeadlineEvery = 4096;
}  // namespace

Result<std::vector<std::uint64_t>> label_propagation(const GraphProjection& graph, std::uint64_t max_iterations) {
  const std::uint64_t n = graph.node_count();
  const NeighbourSets sets = undirected_neighbour_sets(graph);
  std::vector<std::uint64_t> label(n);
  for (std::uint64_t v = 0; v < n; ++v) label[v] = v;

  std::vector<std::uint64_t> tally(n, 0);
  std::vector<std::uint64_t> touched;
  std::uint64_t updates = 0;
  for (std::uint64_t sweep = 0; sweep < max_iterations; ++sweep) {
    bool changed = false;
    for (std::uint64_t v = 0; v < n; ++v) {
      const auto near = sets.of(v);
      if (near.empty()) continue;
      if (++updates % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      std::uint64_t most = 0;
      for (std::uint64_t u : near) {
        const std::uint64_t l = label[u];
        if (tally[l]++ == 0) touched.push_back(l);
        if (tally[l] > most) most = tally[l];
      }
      if (tally[label[v]] != most) {
        std::uint64_t best = UINT64_MAX;
        for (std::uint64_t l : touched)
          if (tally[l] == most && l < best) best = l;
        label[v] = best;
        changed = true;
      }
      for (std::uint64_t l : touched) tally[l] = 0;
      touched.clear();
    }
    if (!changed) break;
  }

  // Communities numbered by their first node in node-list order.
  std::vector<std::uint64_t> number(n, UINT64_MAX);
  std::vector<std::uint64_t> community(n);
  std::uint64_t next = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    std::uint64_t& slot = number[label[v]];
    if (slot == UINT64_MAX) slot = next++;
    community[v] = slot;
  }
  return community;
}

}  // namespace korvel::algo
