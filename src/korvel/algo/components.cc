// Weak components by union-find on the compute pool, and strong components by Tarjan's algorithm
// with an explicit call stack, so a long path needs no deep machine stack.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "korvel/algo/algorithms.h"
#include "korvel/base/parallel_for.h"
#include "korvel/read/read_deadline.h"

namespace korvel::algo {
namespace {

constexpr std::uint64_t kDeadlineEvery = 4096;

// A forest where every parent has a lower index than its child, shared by the tasks of the union
// pass: a root is linked under the other root only by a compare-and-swap that finds it still a
// root, and path halving stores only ancestors, so whatever the interleaving every set ends with
// exactly the members a single pass would give it. Indices are 32 bits wide when they fit, which
// halves the memory the random accesses touch.
template <class Index>
class ConcurrentForest {
 public:
  explicit ConcurrentForest(std::uint64_t n) : parent_(n) {
    for (std::uint64_t i = 0; i < n; ++i) parent_[i] = static_cast<Index>(i);
  }
  Index find(Index x) {
    for (;;) {
      const Index p = ref(x).load(std::memory_order_relaxed);
      if (p == x) return x;
      const Index grand = ref(p).load(std::memory_order_relaxed);
      if (grand != p) ref(x).store(grand, std::memory_order_relaxed);
      x = grand;
    }
  }
  // Joins the sets of `a` and `b`; answers the root of the joined set as this call left it.
  Index unite(Index a, Index b) {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b) return a;
      if (a < b) std::swap(a, b);
      Index expected = a;
      if (ref(a).compare_exchange_strong(expected, b, std::memory_order_acq_rel, std::memory_order_relaxed)) return b;
    }
  }
  void prefetch(Index x) { __builtin_prefetch(&parent_[x]); }

 private:
  std::atomic_ref<Index> ref(Index x) { return std::atomic_ref<Index>(parent_[x]); }
  std::vector<Index> parent_;
};

// Edges of each node linked before the largest set is picked out.
constexpr std::size_t kSampledEdges = 2;

template <class Index>
Result<std::vector<std::uint64_t>> weak_components(const GraphProjection& graph) {
  const std::uint64_t n = graph.node_count();
  ConcurrentForest<Index> forest(n);
  const auto deadline = read::current_read_deadline();
  const std::atomic<bool>* cancel = read::current_query_cancel();
  std::atomic<bool> stopped{false};
  // Runs `visit(v, steps)` for every node on the pool; `visit` counts its steps and answers false
  // once the query must stop.
  auto for_each_node = [&](auto&& visit) {
    base::parallel_for(n, 4096, [&](std::size_t from, std::size_t to) {
      const read::ScopedReadDeadline scoped_deadline(deadline);
      const read::ScopedQueryCancel scoped_cancel(cancel);
      std::uint64_t steps = 0;
      for (std::uint64_t v = from; v < to; ++v) {
        if (!visit(v, steps)) {
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
  };
  auto keep_going = [&](std::uint64_t& steps) {
    return ++steps % kDeadlineEvery != 0 || (!stopped.load(std::memory_order_relaxed) && check_deadline());
  };
  // First a few edges of every node: on most graphs that joins the bulk of the nodes into one set.
  for_each_node([&](std::uint64_t v, std::uint64_t& steps) {
    const auto list = graph.neighbours(v);
    for (std::size_t k = 0; k < std::min(list.size(), kSampledEdges); ++k) {
      if (!keep_going(steps)) return false;
      forest.unite(static_cast<Index>(v), static_cast<Index>(list[k]));
    }
    return true;
  });
  if (stopped.load()) return std::unexpected(AlgoError::timeout());
  // The set most of an even sample of nodes is in, and a bit per node outside it, small enough to
  // stay in cache. An edge between two nodes of that set joins nothing new, so the rest of the
  // edges need the forest only where one end lies outside it.
  Index largest = 0;
  if (n > 0) {
    std::vector<Index> sample;
    for (std::uint64_t i = 0; i < 1024; ++i) sample.push_back(forest.find(static_cast<Index>(i * n / 1024)));
    std::sort(sample.begin(), sample.end());
    std::size_t best = 0;
    for (std::size_t i = 0, j = 0; i < sample.size(); i = j) {
      while (j < sample.size() && sample[j] == sample[i]) ++j;
      if (j - i > best) {
        best = j - i;
        largest = sample[i];
      }
    }
  }
  std::vector<std::uint64_t> outside((n + 63) / 64, 0);
  base::parallel_for(outside.size(), 64, [&](std::size_t from, std::size_t to) {
    for (std::size_t w = from; w < to; ++w) {
      std::uint64_t bits = 0;
      for (std::uint64_t v = w * 64; v < std::min(n, w * 64 + 64); ++v)
        if (forest.find(static_cast<Index>(v)) != largest) bits |= std::uint64_t{1} << (v % 64);
      outside[w] = bits;
    }
  });
  auto is_outside = [&](std::uint64_t v) { return (outside[v / 64] >> (v % 64)) & 1; };
  for_each_node([&](std::uint64_t v, std::uint64_t& steps) {
    const auto list = graph.neighbours(v);
    if (list.size() <= kSampledEdges) return true;
    constexpr std::size_t kAhead = 8;
    if (is_outside(v)) {
      // The node's root is found once and carried along its list: a root found stale only costs
      // the join a second look.
      Index root = forest.find(static_cast<Index>(v));
      for (std::size_t k = kSampledEdges; k < list.size(); ++k) {
        if (!keep_going(steps)) return false;
        if (k + kAhead < list.size()) forest.prefetch(static_cast<Index>(list[k + kAhead]));
        const Index other = forest.find(static_cast<Index>(list[k]));
        if (other != root) root = forest.unite(root, other);
      }
      return true;
    }
    for (std::size_t k = kSampledEdges; k < list.size(); ++k) {
      if (!keep_going(steps)) return false;
      if (is_outside(list[k])) forest.unite(static_cast<Index>(v), static_cast<Index>(list[k]));
    }
    return true;
  });
  if (stopped.load()) return std::unexpected(AlgoError::timeout());
  // A root is the lowest index of its set (parents are lower than their children), so it is the
  // set's first node in node-list order: the roots, numbered in order, are the component ids.
  std::vector<std::uint64_t> component(n);
  base::parallel_for(n, 4096, [&](std::size_t from, std::size_t to) {
    for (std::uint64_t v = from; v < to; ++v) component[v] = forest.find(static_cast<Index>(v));
  });
  std::uint64_t next = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    if ((v + 1) % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
    // The root's own entry, below v, already holds its id.
    component[v] = component[v] == v ? next++ : component[component[v]];
  }
  return component;
}

}  // namespace

// The union pass may run in any order: only the sets it leaves matter, and the numbering pass
// alone decides the ids, by the first node of each component in node-list order.
Result<std::vector<std::uint64_t>> weakly_connected_components(const GraphProjection& graph) {
  if (graph.node_count() <= UINT32_MAX) return weak_components<std::uint32_t>(graph);
  return weak_components<std::uint64_t>(graph);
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
