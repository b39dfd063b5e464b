// Triangle counts over the undirected simple view. Edges are oriented from the lower to the higher
// (degree, index) rank, so a high-degree node keeps a short forward list, and each triangle is
// found once by merging two rank-sorted forward lists.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "korvel/algo/algorithms.h"

namespace korvel::algo {
namespace {
constexpr std::uint64_t kDeadlineEvery = 4096;
}  // namespace

NeighbourSets undirected_neighbour_sets(const GraphProjection& graph) {
  const std::uint64_t n = graph.node_count();
  NeighbourSets sets;
  // Both ends of every entry, counted then laid out; each node's run is then sorted and deduped.
  std::vector<std::uint64_t> fill(n + 1, 0);
  for (std::uint64_t v = 0; v < n; ++v)
    for (std::uint64_t w : graph.neighbours(v))
      if (w != v) {
        ++fill[v + 1];
        ++fill[w + 1];
      }
  for (std::uint64_t v = 0; v < n; ++v) fill[v + 1] += fill[v];
  std::vector<std::uint64_t> all(fill[n]);
  std::vector<std::uint64_t> next(fill.begin(), fill.end() - 1);
  for (std::uint64_t v = 0; v < n; ++v)
    for (std::uint64_t w : graph.neighbours(v))
      if (w != v) {
        all[next[v]++] = w;
        all[next[w]++] = v;
      }
  sets.offsets.assign(n + 1, 0);
  std::uint64_t kept = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    auto first = all.begin() + static_cast<std::ptrdiff_t>(fill[v]);
    auto last = all.begin() + static_cast<std::ptrdiff_t>(fill[v + 1]);
    std::sort(first, last);
    last = std::unique(first, last);
    // Compacting in place: the write position never passes the read position.
    for (auto it = first; it != last; ++it) all[kept++] = *it;
    sets.offsets[v + 1] = kept;
  }
  all.resize(kept);
  all.shrink_to_fit();
  sets.members = std::move(all);
  return sets;
}

Result<TriangleCounts> triangle_count(const GraphProjection& graph) {
  const std::uint64_t n = graph.node_count();
  const NeighbourSets sets = undirected_neighbour_sets(graph);

  std::vector<std::uint64_t> by_rank(n);
  std::iota(by_rank.begin(), by_rank.end(), std::uint64_t{0});
  std::sort(by_rank.begin(), by_rank.end(), [&](std::uint64_t a, std::uint64_t b) {
    const std::uint64_t da = sets.degree(a), db = sets.degree(b);
    return da != db ? da < db : a < b;
  });
  std::vector<std::uint64_t> rank(n);
  for (std::uint64_t r = 0; r < n; ++r) rank[by_rank[r]] = r;

  // Forward lists hold ranks, ascending, so a merge compares plain numbers.
  std::vector<std::uint64_t> offsets(n + 1, 0);
  for (std::uint64_t v = 0; v < n; ++v)
    for (std::uint64_t u : sets.of(v))
      if (rank[v] < rank[u]) ++offsets[v + 1];
  for (std::uint64_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
  std::vector<std::uint64_t> forward(offsets[n]);
  for (std::uint64_t v = 0; v < n; ++v) {
    std::uint64_t at = offsets[v];
    for (std::uint64_t u : sets.of(v))
      if (rank[v] < rank[u]) forward[at++] = rank[u];
    std::sort(forward.begin() + static_cast<std::ptrdiff_t>(offsets[v]),
              forward.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Counted by rank, moved to index order at the end.
  std::vector<std::uint64_t> by_rank_count(n, 0);
  std::uint64_t steps = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint64_t rv = rank[v];
    const std::uint64_t v_begin = offsets[v], v_end = offsets[v + 1];
    for (std::uint64_t k = v_begin; k < v_end; ++k) {
      if (++steps % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      const std::uint64_t ru = forward[k];
      const std::uint64_t u = by_rank[ru];
      // Entries of out(v) up to u's own rank cannot be in out(u), whose ranks are above it.
      std::uint64_t a = k + 1, b = offsets[u];
      const std::uint64_t b_end = offsets[u + 1];
      while (a < v_end && b < b_end) {
        if (++steps % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
        if (forward[a] == forward[b]) {
          ++by_rank_count[rv];
          ++by_rank_count[ru];
          ++by_rank_count[forward[a]];
          ++a;
          ++b;
        } else if (forward[a] < forward[b]) {
          ++a;
        } else {
          ++b;
        }
      }
    }
  }

  TriangleCounts out{std::vector<std::uint64_t>(n, 0), std::vector<double>(n, 0.0)};
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint64_t t = by_rank_count[rank[v]];
    const std::uint64_t deg = sets.degree(v);
    out.triangles[v] = t;
    if (deg >= 2) {
      const double d = static_cast<double>(deg);
      out.coefficient[v] = (static_cast<double>(t) * 2.0) / ((d - 1.0) * d);
    }
  }
  return out;
}

}  // namespace korvel::algo
