/*
 * Turns a multiway join plan into one LevelPlan per variable, in binding order, or into an error
 * when the plan cannot run. The index checks come first, so the loop that builds the levels can
 * index variables and flags without further tests. That loop replays the binding order: an edge
 * between two variables becomes a constraint at the level that binds its second endpoint, with the
 * endpoint bound earlier as anchor.
 */
#include "korvel/exec/rows/leapfrog_levels.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

namespace korvel::exec {
namespace {

ExecError plan_error(std::string message) { return ExecError::runtime(std::move(message)); }

}  // namespace

ExecResult<std::vector<LevelPlan>> plan_levels(const plan::MultiwayJoin& join) {
  const std::size_t n = join.vars_.size();
  if (join.ordering_.size() != n) {
    return std::unexpected(plan_error(
        fmt::format("MultiwayJoin: ordering length {} does not match vars length {}", join.ordering_.size(), n)));
  }
  std::vector<bool> bound(n, false);
  // With the length equal to n, no index out of range and none repeated, the ordering must be a
  // permutation, so no variable is left unbound.
  for (std::uint64_t v : join.ordering_) {
    if (v >= n) {
      return std::unexpected(plan_error(fmt::format("MultiwayJoin: ordering index {} is out of range for {} vars", v, n)));
    }
    if (bound[v]) return std::unexpected(plan_error(fmt::format("MultiwayJoin: ordering holds variable index {} twice", v)));
    bound[v] = true;
  }
  for (std::size_t i = 0; i < join.edges_.size(); ++i) {
    const plan::MultiwayEdge& e = join.edges_[i];
    for (std::uint64_t end : {e.from_idx_, e.to_idx_}) {
      if (end >= n) {
        return std::unexpected(plan_error(
            fmt::format("MultiwayJoin: edge {} refers to variable index {}, out of range for {} vars", i, end, n)));
      }
    }
  }

  // The join indexes its edges with these pairs unchecked when it counts distinct matches.
  for (auto [i, j] : join.distinct_edges_) {
    for (std::uint64_t e : {i, j}) {
      if (e >= join.edges_.size()) {
        return std::unexpected(plan_error(fmt::format(
            "MultiwayJoin: a distinct pair refers to edge index {}, out of range for {} edges", e, join.edges_.size())));
      }
    }
  }

  std::vector<LevelPlan> levels;
  levels.reserve(n);
  // From here a flag means bound at an earlier level; left set, every edge would seem anchored
  // from level 0 on.
  std::fill(bound.begin(), bound.end(), false);
  for (std::size_t level = 0; level < n; ++level) {
    const std::size_t v = join.ordering_[level];
    LevelPlan lp;
    lp.var = v;
    for (std::size_t i = 0; i < join.edges_.size(); ++i) {
      const plan::MultiwayEdge& e = join.edges_[i];
      const bool right = e.direction_ == plan::Direction::kOutgoing;
      const bool directed = right || e.direction_ == plan::Direction::kIncoming;
      if (e.from_idx_ == v && e.to_idx_ == v) {
        if (!directed) return std::unexpected(plan_error("MultiwayJoin v0: undirected edges not supported"));
        lp.self_loops.push_back(i);
        continue;
      }
      // The anchor's outgoing partners when the stored edge leaves the anchor.
      std::optional<LevelConstraint> c;
      // For an outgoing edge from 0 to 1, ordering 0, 1 gives level 1 anchor 0 and Out; ordering
      // 1, 0 gives it anchor 1 and In.
      if (e.from_idx_ == v && bound[e.to_idx_]) {
        c = LevelConstraint{i, e.to_idx_, right ? read::EdgeDirection::In : read::EdgeDirection::Out};
      } else if (e.to_idx_ == v && bound[e.from_idx_]) {
        c = LevelConstraint{i, e.from_idx_, right ? read::EdgeDirection::Out : read::EdgeDirection::In};
      }
      // An edge whose other endpoint is still unbound is picked up at that endpoint's level.
      if (!c) continue;
      if (!directed) {
        return std::unexpected(plan_error(
            "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should "
            "canonicalise to Right or Left"));
      }
      lp.constraints.push_back(*c);
    }
    const plan::MultiwayVar& var = join.vars_[v];
    if (level == 0 && !var.label_) {
      return std::unexpected(plan_error(fmt::format("MultiwayJoin v0: outer variable `{}` requires a label", var.name_)));
    }
    // Without a constraint the level would intersect no lists, and the join would silently find no
    // matches.
    if (level > 0 && lp.constraints.empty()) {
      return std::unexpected(plan_error(
          fmt::format("MultiwayJoin: variable `{}` at level {} has no edge to a prior variable; planner emitted an "
                      "unconnected ordering",
                      var.name_, level)));
    }
    bound[v] = true;
    levels.push_back(std::move(lp));
  }
  return levels;
}

}  // namespace korvel::exec
