#include "korvel/exec/rows/leapfrog_join.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "korvel/core/profile.h"
#include "korvel/exec/rows/leapfrog_iter.h"
#include "korvel/exec/rows/leapfrog_levels.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_parallel.h"
#include "korvel/read/partner_list.h"
#include "korvel/read/property_predicate.h"

namespace korvel::exec {
namespace {

using core::NodeId;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The partners of one constraint's anchor over all its types, ascending and each once, with how
// many of the types connect each (an edge is identified by type and endpoints, so that is the
// number of stored edges behind the relationship for that partner).
struct PartnerList {
  std::vector<NodeId> ids;
  std::vector<std::uint64_t> edges;
};

// The sorted partner lists of the join, a reader per edge type and direction met, each keeping the
// adjacency it reads from.
class PartnerReaders {
 public:
  explicit PartnerReaders(const read::Snapshot& snapshot) : snapshot_(snapshot) {}

  ExecResult<std::vector<NodeId>> of(const std::string& type, const NodeId& anchor, read::EdgeDirection direction) {
    auto it = std::ranges::find_if(readers_, [&](const Reader& r) { return r.type == type && r.direction == direction; });
    if (it == readers_.end()) {
      readers_.push_back(Reader{type, direction, read::SortedPartnerReader(snapshot_, type, direction)});
      it = readers_.end() - 1;
    }
    auto list = it->reader.of(anchor);
    if (!list) return std::unexpected(ExecError::from_deadline_checked_read(std::move(list).error()));
    return std::move(*list);
  }

 private:
  struct Reader {
    std::string type;
    read::EdgeDirection direction;
    read::SortedPartnerReader reader;
  };
  const read::Snapshot& snapshot_;
  std::vector<Reader> readers_;
};

// Several types merge through a min-heap of (current id, list); the lists come sorted, so no id is
// ever sorted here.
ExecResult<PartnerList> partner_list(PartnerReaders& readers, const std::vector<std::string>& types,
                                     const NodeId& anchor, read::EdgeDirection direction) {
  PartnerList out;
  if (types.size() == 1) {
    KORVEL_ASSIGN_OR_RETURN(out.ids, readers.of(types.front(), anchor, direction));
    out.edges.assign(out.ids.size(), 1);
    return out;
  }
  std::vector<std::vector<NodeId>> lists;
  lists.reserve(types.size());
  for (const std::string& type : types) {
    KORVEL_ASSIGN_OR_RETURN(auto list, readers.of(type, anchor, direction));
    lists.push_back(std::move(list));
  }
  using Head = std::pair<NodeId, std::size_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heap;
  std::vector<std::size_t> pos(lists.size(), 0);
  for (std::size_t i = 0; i < lists.size(); ++i)
    if (!lists[i].empty()) heap.emplace(lists[i].front(), i);
  while (!heap.empty()) {
    auto [id, i] = heap.top();
    heap.pop();
    if (!out.ids.empty() && out.ids.back() == id) {
      ++out.edges.back();
    } else {
      out.ids.push_back(id);
      out.edges.push_back(1);
    }
    if (++pos[i] < lists[i].size()) heap.emplace(lists[i][pos[i]], i);
  }
  return out;
}

// The candidates of one level, with the number of stored edge combinations behind the level's
// constraints for each. Nodes are read for the first level (by its scan) and for the last (all
// of them, in one batch); a level between them reads a candidate's node only once the level below
// has candidates for it, so a candidate that leads nowhere costs no node read.
struct Level {
  std::vector<NodeId> ids;
  std::vector<read::NodeAnswer> nodes;  // first and last level only
  std::vector<std::uint64_t> edges;
  std::uint64_t above = 1;  // multiplicity of the bindings of the levels above
  std::size_t next = 0;
};

class Join {
 public:
  Join(const plan::MultiwayJoin& join, const read::Snapshot& snapshot, std::vector<LevelPlan> levels)
      : join_(join), snapshot_(snapshot), readers_(snapshot), levels_(std::move(levels)), bound_(join.vars_.size()),
        nodes_(join.vars_.size()) {
    for (const plan::MultiwayVar& v : join.vars_) predicates_.push_back(scan_predicates(v.predicates_));
    for (const LevelPlan& lp : levels_) memo_.emplace_back(lp.constraints.size());
  }

  // Every match below the candidates of `first`, the first level or a run of it.
  ExecResult<void> run(Level first, const MultiwayMatchFn& on_match) {
    std::vector<Level> stack;
    stack.push_back(std::move(first));
    StopCheck stop;
    while (!stack.empty()) {
      KORVEL_TRY(stop.tick());
      const std::size_t depth = stack.size() - 1;
      const LevelPlan& lp = levels_[depth];
      const bool leaf = depth + 1 == levels_.size();
      Level& level = stack.back();
      if (level.next == level.ids.size()) {
        bound_[lp.var].reset();
        nodes_[lp.var] = core::NodeValue{};
        stack.pop_back();
        continue;
      }
      const std::size_t i = level.next++;
      const NodeId id = level.ids[i];
      std::uint64_t multiplicity = saturating_mul(level.above, level.edges[i]);
      for (std::size_t e : lp.self_loops) {
        if (multiplicity == 0) break;
        KORVEL_ASSIGN_OR_RETURN(std::uint64_t loops, self_loop_edges(join_.edges_[e], id));
        multiplicity = saturating_mul(multiplicity, loops);
      }
      if (multiplicity == 0) continue;
      bound_[lp.var] = id;
      std::optional<Level> child;
      if (!leaf) {
        KORVEL_ASSIGN_OR_RETURN(child, later_level(depth + 1, multiplicity));
        if (child->ids.empty()) continue;
      }
      if (leaf && !join_.distinct_edges_.empty()) {
        KORVEL_ASSIGN_OR_RETURN(multiplicity, distinct_multiplicity(multiplicity));
        if (multiplicity == 0) continue;
      }
      read::NodeAnswer node;
      if (level.nodes.empty()) {
        KORVEL_ASSIGN_OR_RETURN(node, lookup(lp.var, id));
      } else {
        node = std::move(level.nodes[i]);
      }
      if (!node) continue;
      // The first level's predicates ran inside the scan.
      if (depth > 0 && !read::eval_predicates(node->properties, predicates_[lp.var])) continue;
      nodes_[lp.var] = node_value_from_view(std::move(*node), join_.vars_[lp.var].properties_);
      if (leaf) {
        KORVEL_TRY(on_match(nodes_, multiplicity));
        continue;
      }
      stack.push_back(std::move(*child));
    }
    return {};
  }

  ExecResult<Level> first_level() {
    KORVEL_TRY(check_deadline());
    const plan::MultiwayVar& var = join_.vars_[levels_.front().var];
    auto views = snapshot_.scan_label(*var.label_, var.properties_, predicates_[levels_.front().var]);
    if (!views) return std::unexpected(ExecError::from_deadline_checked_read(std::move(views).error()));
    Level level;
    level.ids.reserve(views->size());
    level.nodes.reserve(views->size());
    for (read::NodeView& v : *views) {
      level.ids.push_back(v.id);
      level.nodes.emplace_back(std::move(v));
    }
    level.edges.assign(level.ids.size(), 1);
    return level;
  }

 private:
  // The partner list of constraint `c` of level `depth` for the anchor bound now. Siblings share
  // most anchors (every candidate of a level has the same bound ancestors), so the list of the
  // last anchor is kept and reused.
  ExecResult<const PartnerList*> constraint_list(std::size_t depth, std::size_t c) {
    const LevelConstraint& constraint = levels_[depth].constraints[c];
    const NodeId& anchor = *bound_[constraint.anchor];
    std::optional<std::pair<NodeId, PartnerList>>& kept = memo_[depth][c];
    if (!kept || kept->first != anchor) {
      KORVEL_ASSIGN_OR_RETURN(PartnerList list, partner_list(readers_, join_.edges_[constraint.edge].edge_types_,
                                                             anchor, constraint.direction));
      kept.emplace(anchor, std::move(list));
    }
    return &kept->second;
  }

  ExecResult<Level> later_level(std::size_t depth, std::uint64_t above) {
    KORVEL_TRY(check_deadline());
    const LevelPlan& lp = levels_[depth];
    Level level;
    level.above = above;
    std::vector<const PartnerList*> lists;
    lists.reserve(lp.constraints.size());
    for (std::size_t c = 0; c < lp.constraints.size(); ++c) {
      KORVEL_ASSIGN_OR_RETURN(const PartnerList* list, constraint_list(depth, c));
      if (list->ids.empty()) return level;
      lists.push_back(list);
    }
    std::vector<LeapfrogIter> iters;
    iters.reserve(lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) iters.push_back(LeapfrogIter{lists[i]->ids, 0, i});
    leapfrog_intersect(iters, [&](const NodeId& id, std::span<const LeapfrogIter> at) {
      std::uint64_t edges = 1;
      for (const LeapfrogIter& it : at) edges = saturating_mul(edges, lists[it.list]->edges[it.pos]);
      level.ids.push_back(id);
      level.edges.push_back(edges);
    });
    const plan::MultiwayVar& var = join_.vars_[lp.var];
    if (depth + 1 == levels_.size() && var.label_ && !level.ids.empty()) {
      auto found = snapshot_.batch_lookup_nodes(*var.label_, level.ids, var.properties_);
      if (!found) return std::unexpected(ExecError::from_deadline_checked_read(std::move(found).error()));
      level.nodes = std::move(*found);
    }
    return level;
  }

  ExecResult<read::NodeAnswer> lookup(std::size_t var, const NodeId& id) {
    const plan::MultiwayVar& v = join_.vars_[var];
    auto found = v.label_ ? snapshot_.lookup_node(*v.label_, id) : snapshot_.lookup_node_by_id(id);
    if (!found) return std::unexpected(ExecError::from_deadline_checked_read(std::move(found).error()));
    return std::move(*found);
  }

  // The endpoints of the stored edges behind a relationship under the current bindings.
  std::pair<NodeId, NodeId> stored_endpoints(const plan::MultiwayEdge& e) const {
    const NodeId& from = *bound_[e.from_idx_];
    const NodeId& to = *bound_[e.to_idx_];
    return e.direction_ == plan::Direction::kOutgoing ? std::pair{from, to} : std::pair{to, from};
  }

  // The multiplicity of a complete match when pairs of relationships may not share an edge. Only
  // relationships with the same stored endpoints can share one; when no distinct pair has them
  // the product `m` stands. Otherwise the match is counted afresh: per group of relationships
  // tied by such pairs, the choices of one stored edge each in which tied relationships differ.
  ExecResult<std::uint64_t> distinct_multiplicity(std::uint64_t m) {
    const std::vector<plan::MultiwayEdge>& edges = join_.edges_;
    std::vector<std::pair<std::size_t, std::size_t>> tied;
    for (auto [i, j] : join_.distinct_edges_)
      if (stored_endpoints(edges[i]) == stored_endpoints(edges[j])) tied.emplace_back(i, j);
    if (tied.empty()) return m;

    // The types each relationship finds a stored edge of, one entry per listed type.
    std::vector<std::vector<const std::string*>> found(edges.size());
    for (std::size_t e = 0; e < edges.size(); ++e) {
      const auto [src, dst] = stored_endpoints(edges[e]);
      for (const std::string& type : edges[e].edge_types_) {
        KORVEL_ASSIGN_OR_RETURN(auto list, readers_.of(type, src, read::EdgeDirection::Out));
        if (std::ranges::binary_search(list, dst)) found[e].push_back(&type);
      }
    }
    std::vector<std::size_t> group(edges.size());
    std::iota(group.begin(), group.end(), 0);
    auto root = [&](std::size_t x) {
      while (group[x] != x) x = group[x] = group[group[x]];
      return x;
    };
    for (auto [i, j] : tied) group[root(i)] = root(j);

    std::uint64_t total = 1;
    for (std::size_t r = 0; r < edges.size() && total != 0; ++r) {
      if (root(r) != r) continue;
      std::vector<std::size_t> members;
      for (std::size_t e = 0; e < edges.size(); ++e)
        if (root(e) == r) members.push_back(e);
      total = saturating_mul(total, group_choices(members, tied, found));
    }
    return total;
  }

  // Choices of one found type per member such that tied members differ; an iterative
  // backtracking count.
  static std::uint64_t group_choices(const std::vector<std::size_t>& members,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& tied,
                                     const std::vector<std::vector<const std::string*>>& found) {
    if (members.size() == 1) return found[members[0]].size();
    const std::size_t k = members.size();
    auto is_tied = [&](std::size_t a, std::size_t b) {
      return std::ranges::any_of(tied, [&](auto p) { return p == std::pair{a, b} || p == std::pair{b, a}; });
    };
    std::vector<std::size_t> pick(k, 0);
    std::vector<bool> started(k, false);
    std::uint64_t count = 0;
    std::size_t d = 0;
    for (;;) {
      if (started[d]) ++pick[d];
      started[d] = true;
      const std::vector<const std::string*>& options = found[members[d]];
      if (pick[d] >= options.size()) {
        pick[d] = 0;
        started[d] = false;
        if (d == 0) break;
        --d;
        continue;
      }
      bool clash = false;
      for (std::size_t e = 0; e < d && !clash; ++e)
        clash = is_tied(members[e], members[d]) && *found[members[e]][pick[e]] == *options[pick[d]];
      if (clash) continue;
      if (d + 1 == k) {
        if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
        continue;
      }
      ++d;
    }
    return count;
  }

  // The stored edges from `node` to itself over the relationship's types.
  ExecResult<std::uint64_t> self_loop_edges(const plan::MultiwayEdge& edge, const NodeId& node) {
    std::uint64_t count = 0;
    for (const std::string& type : edge.edge_types_) {
      KORVEL_ASSIGN_OR_RETURN(auto list, readers_.of(type, node, read::EdgeDirection::Out));
      if (std::ranges::binary_search(list, node)) ++count;
    }
    return count;
  }

  const plan::MultiwayJoin& join_;
  const read::Snapshot& snapshot_;
  PartnerReaders readers_;
  std::vector<LevelPlan> levels_;
  std::vector<std::vector<read::PropertyPredicate>> predicates_;
  // Per level and constraint: the last anchor's partner list.
  std::vector<std::vector<std::optional<std::pair<NodeId, PartnerList>>>> memo_;
  std::vector<std::optional<NodeId>> bound_;
  std::vector<core::NodeValue> nodes_;
};

}  // namespace

ExecResult<void> validate_multiway_join(const plan::MultiwayJoin& join) {
  KORVEL_TRY(plan_levels(join));
  return {};
}

ExecResult<void> leapfrog_multiway_join(const plan::MultiwayJoin& join, const read::Snapshot& snapshot,
                                        const MultiwayMatchFn& on_match) {
  const core::ScopedProfileSpan span("walker::execute_multiway_join_factor");
  if (join.vars_.empty()) return on_match({}, 1);
  KORVEL_ASSIGN_OR_RETURN(std::vector<LevelPlan> levels, plan_levels(join));
  Join run(join, snapshot, std::move(levels));
  KORVEL_ASSIGN_OR_RETURN(Level first, run.first_level());
  return run.run(std::move(first), on_match);
}

namespace {

// First-level candidates per run of the row form's join side by side.
constexpr std::size_t kFirstLevelRun = 1024;

// One row per repetition of each match, appended to `out`; `before` rows come ahead of them.
MultiwayMatchFn rows_into(const plan::MultiwayJoin& join, RowList& out, std::uint64_t before) {
  return [&join, &out, before](std::span<const core::NodeValue> nodes, std::uint64_t multiplicity) -> ExecResult<void> {
    core::Row row;
    for (std::size_t v = 0; v < nodes.size(); ++v) row.emplace(join.vars_[v].name_, core::RuntimeValue::node(nodes[v]));
    // Checked before the copies are made, so a huge multiplicity fails instead of filling memory.
    const std::uint64_t total = before + out.size() + multiplicity;
    KORVEL_TRY(check_row_cap(total < multiplicity ? std::numeric_limits<std::uint64_t>::max() : total));
    for (std::uint64_t k = 1; k < multiplicity; ++k) out.push_back(row);
    out.push_back(std::move(row));
    return {};
  };
}

// Candidates [begin, end) of the first level, moved out of it.
Level first_level_run(Level& first, std::size_t begin, std::size_t end) {
  Level run;
  const auto b = static_cast<std::ptrdiff_t>(begin);
  const auto e = static_cast<std::ptrdiff_t>(end);
  run.ids.assign(first.ids.begin() + b, first.ids.begin() + e);
  run.nodes.assign(std::make_move_iterator(first.nodes.begin() + b), std::make_move_iterator(first.nodes.begin() + e));
  run.edges.assign(first.edges.begin() + b, first.edges.begin() + e);
  run.above = first.above;
  return run;
}

}  // namespace

ExecResult<RowList> multiway_join_rows(const plan::MultiwayJoin& join, const read::Snapshot& snapshot) {
  const core::ScopedProfileSpan span("walker::execute_multiway_join_factor");
  RowList out;
  if (join.vars_.empty()) {
    KORVEL_TRY(rows_into(join, out, 0)({}, 1));
    return out;
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<LevelPlan> levels, plan_levels(join));
  Level first;
  {
    Join scan(join, snapshot, levels);
    KORVEL_ASSIGN_OR_RETURN(first, scan.first_level());
  }
  // The first level's candidates in runs side by side, each run's rows kept apart and joined in run
  // order: the rows and their order are those of one run over all candidates, and the first error in
  // run order is the one a single run would have met. Under a row cap, which counts the rows of all
  // runs before them, one run takes every candidate.
  const std::size_t per_run = current_row_cap() ? std::max<std::size_t>(first.ids.size(), 1) : kFirstLevelRun;
  const std::size_t runs = (first.ids.size() + per_run - 1) / per_run;
  std::vector<std::optional<ExecResult<RowList>>> parts(runs);
  std::vector<std::exception_ptr> thrown(runs);
  query_parallel_for(runs, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      try {
        Join part(join, snapshot, levels);
        RowList rows;
        const std::size_t from = r * per_run;
        auto done = part.run(first_level_run(first, from, std::min(first.ids.size(), from + per_run)),
                             rows_into(join, rows, 0));
        parts[r].emplace(done ? ExecResult<RowList>(std::move(rows)) : std::unexpected(std::move(done).error()));
      } catch (...) {
        thrown[r] = std::current_exception();
      }
    }
  });
  for (std::size_t r = 0; r < runs; ++r) {
    if (thrown[r]) std::rethrow_exception(thrown[r]);
    if (!*parts[r]) return std::unexpected(std::move(*parts[r]).error());
    RowList& rows = **parts[r];
    KORVEL_TRY(check_row_cap(out.size() + rows.size()));
    append_rows(out, std::move(rows));
  }
  return out;
}

}  // namespace korvel::exec
