// The evaluation order of every sum and product below is fixed (node list order, each adjacency
// list in order), so the scores are the same on every run and every build.
#include <cmath>

#include "korvel/algo/algorithms.h"

namespace korvel::algo {
namespace {

constexpr std::uint64_t kNodesPerCheck = 4096;

// Only positive weights count, as in the contribution pass: a NaN weight adds nothing here
// either, so a node's rank is passed on in full through its positive edges.
double out_weight(const GraphProjection& graph, std::uint64_t v) {
  double sum = 0.0;
  for (double w : graph.weights(v))
    if (w > 0.0) sum += w;
  return sum;
}

}  // namespace

Result<std::vector<double>> pagerank(const GraphProjection& graph, const PageRankParams& params) {
  const std::uint64_t count = graph.node_count();
  if (count == 0) return std::vector<double>{};
  const double n = static_cast<double>(count);
  std::vector<double> old_rank(count, 1.0 / n);
  if (params.max_iterations == 0) return old_rank;
  const double damping = params.damping;
  const double teleport = (1.0 - damping) / n;
  std::vector<double> new_rank(count);
  for (std::uint64_t i = 1;; ++i) {
    KORVEL_TRY(check_deadline());
    double dangling = 0.0;
    for (std::uint64_t v = 0; v < count; ++v)
      if (!(out_weight(graph, v) > 0.0)) dangling += old_rank[v];
    const double base = (dangling * damping) / n + teleport;
    for (std::uint64_t v = 0; v < count; ++v) new_rank[v] = base;
    for (std::uint64_t u = 0; u < count; ++u) {
      // An iteration over a large graph is long work of its own.
      if ((u + 1) % kNodesPerCheck == 0) KORVEL_TRY(check_deadline());
      const double w_u = out_weight(graph, u);
      if (!(w_u > 0.0)) continue;
      const double c = (old_rank[u] * damping) / w_u;
      const auto targets = graph.neighbours(u);
      const auto weights = graph.weights(u);
      for (std::size_t k = 0; k < targets.size(); ++k)
        if (weights[k] > 0.0) new_rank[targets[k]] += c * weights[k];
    }
    double change = 0.0;
    for (std::uint64_t v = 0; v < count; ++v) change += std::fabs(new_rank[v] - old_rank[v]);
    old_rank.swap(new_rank);
    if (params.tolerance > change) break;
    if (i == params.max_iterations) break;
  }
  return old_rank;
}

}  // namespace korvel::algo
