// Triangle counts over the undirected simple view. Edges are oriented from the lower to the higher
// (degree, index) rank, so a high-degree node keeps a short forward list, and each triangle is
// found once by merging two rank-sorted forward lists.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <vector>

#include "korvel/algo/algorithms.h"
#include "korvel/base/parallel_for.h"
#include "korvel/read/read_deadline.h"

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
  // Each node's run sorted and deduped on the compute pool, then compacted in node order.
  std::vector<std::uint64_t> distinct(n, 0);
  base::parallel_for(n, 4096, [&](std::size_t from, std::size_t to) {
    for (std::size_t v = from; v < to; ++v) {
      auto first = all.begin() + static_cast<std::ptrdiff_t>(fill[v]);
      auto last = all.begin() + static_cast<std::ptrdiff_t>(fill[v + 1]);
      std::sort(first, last);
      distinct[v] = static_cast<std::uint64_t>(std::unique(first, last) - first);
    }
  });
  sets.offsets.assign(n + 1, 0);
  std::uint64_t kept = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    // Compacting in place: the write position never passes the read position.
    std::copy(all.begin() + static_cast<std::ptrdiff_t>(fill[v]),
              all.begin() + static_cast<std::ptrdiff_t>(fill[v] + distinct[v]),
              all.begin() + static_cast<std::ptrdiff_t>(kept));
    kept += distinct[v];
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
  base::parallel_for(n, 4096, [&](std::size_t from, std::size_t to) {
    for (std::size_t v = from; v < to; ++v) {
      std::uint64_t at = offsets[v];
      for (std::uint64_t u : sets.of(v))
        if (rank[v] < rank[u]) forward[at++] = rank[u];
      std::sort(forward.begin() + static_cast<std::ptrdiff_t>(offsets[v]),
                forward.begin() + static_cast<std::ptrdiff_t>(at));
    }
  });

  // Counted by rank on the compute pool (counts only add up, so the order of the work does not
  // matter), moved to index order at the end. Each task checks the deadline on its own steps.
  std::vector<std::uint64_t> by_rank_count(n, 0);
  const auto deadline = read::current_read_deadline();
  const std::atomic<bool>* cancel = read::current_query_cancel();
  std::atomic<bool> stopped{false};
  base::parallel_for(n, 2048, [&](std::size_t from, std::size_t to) {
    const read::ScopedReadDeadline scoped_deadline(deadline);
    const read::ScopedQueryCancel scoped_cancel(cancel);
    std::uint64_t steps = 0;
    auto count = [&](std::uint64_t r) { std::atomic_ref<std::uint64_t>(by_rank_count[r]).fetch_add(1, std::memory_order_relaxed); };
    for (std::size_t v = from; v < to; ++v) {
      const std::uint64_t rv = rank[v];
      const std::uint64_t v_begin = offsets[v], v_end = offsets[v + 1];
      for (std::uint64_t k = v_begin; k < v_end; ++k) {
        if (++steps % kDeadlineEvery == 0 && (stopped.load(std::memory_order_relaxed) || !check_deadline())) {
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        const std::uint64_t ru = forward[k];
        const std::uint64_t u = by_rank[ru];
        // Entries of out(v) up to u's own rank cannot be in out(u), whose ranks are above it.
        std::uint64_t a = k + 1, b = offsets[u];
        const std::uint64_t b_end = offsets[u + 1];
        while (a < v_end && b < b_end) {
          if (++steps % kDeadlineEvery == 0 && (stopped.load(std::memory_order_relaxed) || !check_deadline())) {
            stopped.store(true, std::memory_order_relaxed);
            return;
          }
          if (forward[a] == forward[b]) {
            count(rv);
            count(ru);
            count(forward[a]);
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
  });
  if (stopped.load()) return std::unexpected(AlgoError::timeout());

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
