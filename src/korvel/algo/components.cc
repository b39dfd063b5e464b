// Weak components by union-find on the compute pool, and strong components by Tarjan's algorithm
// with an explicit call stack, so a long path needs no deep machine stack.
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
constexpr std::uint64_t kNoComponent = ~std::uint64_t{0};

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

template <class Index>
Result<std::vector<std::uint64_t>> weak_components(const GraphProjection& graph) {
  const std::uint64_t n = graph.node_count();
  ConcurrentForest<Index> forest(n);
  const auto deadline = read::current_read_deadline();
  const std::atomic<bool>* cancel = read::current_query_cancel();
  std::atomic<bool> stopped{false};
  base::parallel_for(n, 4096, [&](std::size_t from, std::size_t to) {
    const read::ScopedReadDeadline scoped_deadline(deadline);
    const read::ScopedQueryCancel scoped_cancel(cancel);
    std::uint64_t steps = 0;
    constexpr std::size_t kAhead = 8;
    for (std::uint64_t v = from; v < to; ++v) {
      // The node's root is found once and carried along its list: a root found stale only costs
      // the join a second look.
      Index root = forest.find(static_cast<Index>(v));
      const auto list = graph.neighbours(v);
      for (std::size_t k = 0; k < list.size(); ++k) {
        if (++steps % kDeadlineEvery == 0 && (stopped.load(std::memory_order_relaxed) || !check_deadline())) {
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        if (k + kAhead < list.size()) forest.prefetch(static_cast<Index>(list[k + kAhead]));
        const Index other = forest.find(static_cast<Index>(list[k]));
        if (other != root) root = forest.unite(root, other);
      }
    }
  });
  if (stopped.load()) return std::unexpected(AlgoError::timeout());
  std::vector<std::uint64_t> component(n);
  std::vector<std::uint64_t> id_of_root(n, kNoComponent);
  std::uint64_t next = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    if ((v + 1) % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
    std::uint64_t& id = id_of_root[forest.find(static_cast<Index>(v))];
    if (id == kNoComponent) id = next++;
    component[v] = id;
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
