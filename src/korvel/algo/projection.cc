/*
 * Gathers nodes and edges in a builder, which finish() turns into the compressed row graph. Edges
 * wait as index pairs in the order added, because a row's place is known only once all sources are
 * counted. finish() also builds the id order when the nodes were not added ascending.
 */
#include "korvel/algo/projection.h"

#include <algorithm>
#include <numeric>

#include "korvel/base/parallel_sort.h"

namespace korvel::algo {

std::optional<std::uint64_t> GraphProjection::index_of(const core::NodeId& id) const { return index_.find(id); }

bool GraphProjection::has_negative_weight() const {
  for (double w : weights_)
    if (w < 0.0) return true;
  return false;
}

std::uint64_t ProjectionBuilder::add_node(const core::NodeId& id) {
  // The position offered is the list's size before the append, which keeps nodes_ and index_ in
  // step.
  auto [position, inserted] = graph_.index_.try_insert(id, graph_.nodes_.size());
  if (inserted) graph_.nodes_.push_back(id);
  return position;
}

void ProjectionBuilder::reserve(std::uint64_t nodes, std::uint64_t edges) {
  graph_.index_.reserve(nodes);
  graph_.nodes_.reserve(nodes);
  edges_.reserve(edges);
}

void ProjectionBuilder::add_edge(const core::NodeId& src, const core::NodeId& dst, double weight) {
  const std::uint64_t s = add_node(src);
  const std::uint64_t d = add_node(dst);
  edges_.push_back(PendingEdge{s, d, weight});
}

GraphProjection ProjectionBuilder::finish(Direction direction) && {
  GraphProjection g = std::move(graph_);
  g.direction_ = direction;
  const std::uint64_t n = g.nodes_.size();
  g.offsets_.assign(n + 1, 0);
  // Counts go one place up so that the running sum yields row starts: sources 0, 0, 2 among three
  // nodes give 0, 2, 0, 1, then 0, 2, 2, 3.
  for (const auto& e : edges_) ++g.offsets_[e.src + 1];
  for (std::uint64_t i = 0; i < n; ++i) g.offsets_[i + 1] += g.offsets_[i];
  g.targets_.resize(edges_.size());
  g.weights_.resize(edges_.size());
  const bool typed = std::any_of(edges_.begin(), edges_.end(), [](const PendingEdge& e) { return e.type != 0; });
  if (typed) g.entry_types_.resize(edges_.size());
  // A stable counting sort by source keeps each list in the order the edges were added.
  std::vector<std::uint64_t> next(g.offsets_.begin(), g.offsets_.end() - 1);
  for (const auto& e : edges_) {
    const std::uint64_t at = next[e.src]++;
    g.targets_[at] = e.dst;
    g.weights_[at] = e.weight;
    if (typed) g.entry_types_[at] = e.type;
  }
  edges_.clear();
  edges_.shrink_to_fit();
  if (!std::is_sorted(g.nodes_.begin(), g.nodes_.end())) {
    g.by_id_.resize(n);
    std::iota(g.by_id_.begin(), g.by_id_.end(), std::uint64_t{0});
    base::parallel_sort(g.by_id_, [&](std::uint64_t a, std::uint64_t b) { return g.nodes_[a] < g.nodes_[b]; });
    g.id_ranks_.resize(n);
    // The inverse of by_id_: an order of 1, 2, 0 gives the ranks 2, 0, 1.
    for (std::uint64_t r = 0; r < n; ++r) g.id_ranks_[g.by_id_[r]] = r;
  }
  return g;
}

}  // namespace korvel::algo
