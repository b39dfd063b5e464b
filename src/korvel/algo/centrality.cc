// Degree counts and Brandes' betweenness. Betweenness keeps its per-node arrays for the whole run
// and resets only what a source touched, so a source that reaches few nodes costs little.
#include <cstdint>
#include <vector>

#include "korvel/algo/algorithms.h"

namespace korvel::algo {
namespace {
constexpr std::uint64_t kDeadlineEvery = 4096;
}  // namespace

Result<DegreeCounts> degree_centrality(const GraphProjection& graph) {
  const std::uint64_t n = graph.node_count();
  DegreeCounts counts{std::vector<std::uint64_t>(n, 0), std::vector<std::uint64_t>(n, 0)};
  std::uint64_t steps = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    const auto next = graph.neighbours(v);
    counts.out[v] = next.size();
    for (std::uint64_t w : next) {
      if (++steps % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      ++counts.in[w];
    }
  }
  return counts;
}

Result<std::vector<double>> betweenness_centrality(const GraphProjection& graph) {
  const std::uint64_t n = graph.node_count();
  std::vector<double> score(n, 0.0);
  std::vector<double> sigma(n, 0.0);
  std::vector<double> delta(n, 0.0);
  std::vector<std::int64_t> dist(n, -1);
  std::vector<std::vector<std::uint64_t>> preds(n);
  std::vector<std::uint64_t> queue;  // the FIFO: entries before `head` have left it
  std::vector<std::uint64_t> order;  // S: nodes in the order they left the queue
  std::uint64_t steps = 0;
  for (std::uint64_t s = 0; s < n; ++s) {
    sigma[s] = 1.0;
    dist[s] = 0;
    queue.push_back(s);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint64_t v = queue[head];
      order.push_back(v);
      for (std::uint64_t w : graph.neighbours(v)) {
        if (++steps % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
        if (dist[w] == -1) {
          dist[w] = dist[v] + 1;
          queue.push_back(w);
        }
        if (dist[w] == dist[v] + 1) {
          sigma[w] = sigma[w] + sigma[v];
          preds[w].push_back(v);
        }
      }
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const std::uint64_t w = *it;
      for (std::uint64_t v : preds[w]) {
        const double sum = delta[w] + 1.0;
        const double quotient = sigma[v] / sigma[w];
        const double product = sum * quotient;
        delta[v] = product + delta[v];
      }
      if (w != s) score[w] = score[w] + delta[w];
    }
    for (std::uint64_t v : order) {
      sigma[v] = 0.0;
      delta[v] = 0.0;
      dist[v] = -1;
      preds[v].clear();
    }
    order.clear();
    queue.clear();
    KORVEL_TRY(check_deadline());
  }
  return score;
}

}  // namespace korvel::algo
