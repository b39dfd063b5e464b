// Expand and OptionalExpand: breadth-first expansion from each input row's source node, one output
// row per path within the hop range, every path of one hop count before any longer one.
#include "korvel/exec/rows/expand.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>
#include <utility>

#include "korvel/core/profile.h"
#include "korvel/exec/rows/expand_steps.h"
#include "korvel/exec/rows/private_boxes.h"
#include "korvel/exec/rows/shortest_paths.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/query_parallel.h"
#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::exec {
namespace {

using core::NodeId;
using core::Row;
using core::RuntimeValue;

ExecResult<std::uint32_t> resolve_bound(std::uint32_t literal, const std::optional<std::string>& parameter,
                                        const Params& params) {
  if (!parameter) return literal;
  auto it = params.find(*parameter);
  if (it == params.end()) {
    return std::unexpected(
        ExecError::runtime(fmt::format("variable-length bound parameter `${}` not provided", *parameter)));
  }
  const std::int64_t* value = it->second.get_if<std::int64_t>();
  if (!value) {
    return std::unexpected(ExecError::runtime(fmt::format("variable-length bound `${}` must be an integer, got {}",
                                                          *parameter, it->second.type_name())));
  }
  if (*value < 0) {
    return std::unexpected(
        ExecError::runtime(fmt::format("variable-length bound `${}` must be non-negative", *parameter)));
  }
  // Beyond the 32-bit range a bound means "no upper bound"; it never wraps.
  return static_cast<std::uint32_t>(std::min<std::int64_t>(*value, cypher::kUnboundedLength));
}

// One partial path of the expansion of one input row.
struct FrontierEntry {
  core::RuntimeList path;       // node, rel, node, ...; only when a path variable is named
  core::RuntimeList rels;       // the path's relationships; only for a named variable-length one
  std::vector<EdgeKey> edges;   // only when more than one hop is possible
  NodeId node;
  Row row;
};

using NodeIdSet = std::unordered_set<NodeId>;

void bind_optional(Row& row, const std::optional<std::string>& name, RuntimeValue value) {
  if (name) row.insert_or_assign(*name, std::move(value));
}

// What a partial path holds: its row, its lists and its edge keys.
std::uint64_t entry_bytes(const FrontierEntry& e) {
  std::uint64_t total = sizeof(FrontierEntry) + estimate_row_bytes(e.row) + e.edges.capacity() * sizeof(EdgeKey);
  for (const RuntimeValue& v : e.path) total += sizeof(RuntimeValue) + estimate_value_bytes(v);
  for (const RuntimeValue& v : e.rels) total += sizeof(RuntimeValue) + estimate_value_bytes(v);
  return total;
}

// Where one input row's expansion stops early: the output is charged as it grows, and once it holds
// `limit` rows (the first rows a LIMIT keeps) nothing more is built.
struct ExpandOutput {
  RowList& rows;
  GrowthCharge& growth;
  std::optional<std::uint64_t> limit;
  ExecResult<void> push(Row row) {
    rows.push_back(std::move(row));
    return growth.update(rows);
  }
  bool full() const { return limit && rows.size() >= *limit; }
};

// The rows of one input row, appended to `out`. `first_hop`, when given, holds the source's edges
// already fetched, with their targets already read.
ExecResult<void> expand_one(const ExpandSetup& s, Row input, ExpandOutput output,
                            std::vector<read::EdgeView>* first_hop) {
  const plan::Expand& op = s.op;
  RowList& out = output.rows;
  // The padded row of an optional expansion that found nothing.
  auto pad = [&](Row row) {
    bind_optional(row, op.edge_variable_, RuntimeValue::null());
    if (!op.target_bound_) row.insert_or_assign(op.target_, RuntimeValue::null());
    bind_optional(row, op.path_variable_, RuntimeValue::null());
    out.push_back(std::move(row));
  };
  auto src_it = input.find(op.source_);
  if (src_it != input.end() && src_it->second.is_null()) {
    // What an earlier OPTIONAL MATCH leaves: it matches nothing.
    if (op.optional_) pad(std::move(input));
    return {};
  }
  const core::NodeValue* src = src_it == input.end() ? nullptr : src_it->second.node_if();
  if (!src) return std::unexpected(ExecError::runtime(fmt::format("Expand source `{}` is not a Node", op.source_)));
  const RuntimeValue source_value = src_it->second;
  const NodeId source_id = src->id_;

  std::optional<NodeId> bound_id;
  std::optional<RuntimeValue> bound_value;
  if (op.target_bound_) {
    auto it = input.find(op.target_);
    const RuntimeValue* v = it == input.end() ? nullptr : &it->second;
    if (v && v->node_if()) {
      bound_id = v->node_if()->id_;
      bound_value = *v;
    } else if (!v || !v->is_null()) {
      return std::unexpected(ExecError::runtime(fmt::format("Expand back-reference target `{}` is not a Node (got {})",
                                                            op.target_, core::debug_optional(v))));
    }
    if (!bound_id) {
      // A null target matches nothing.
      if (op.optional_) pad(std::move(input));
      return {};
    }
  }

  const bool want_path = op.path_variable_.has_value();
  // A variable-length relationship variable holds the list of the path's relationships.
  const bool rel_list = op.var_length_.has_value() && op.edge_variable_.has_value();
  const bool track_edges = s.max > 1;
  const std::size_t first_out = out.size();
  bool emitted = false;

  if (s.min == 0) {
    Row row = input;
    if (!op.target_bound_) row.insert_or_assign(op.target_, source_value);
    bind_optional(row, op.edge_variable_, rel_list ? RuntimeValue::list({}) : RuntimeValue::null());
    bind_optional(row, op.path_variable_, RuntimeValue::path({source_value}));
    if (has_all_labels(*src, op.target_labels_) && (!bound_id || *bound_id == source_id)) {
      KORVEL_TRY(output.push(std::move(row)));
      emitted = true;
      if (output.full()) return {};
    }
  }

  std::vector<read::EdgeView> links;
  if (bound_id && tests_bound_link(s)) {
    KORVEL_ASSIGN_OR_RETURN(links, bound_target_links(s, source_id, *bound_id));
    if (links.empty()) {
      if (out.size() == first_out && op.optional_) pad(std::move(input));
      return {};
    }
    // With no property to read, the links are the hop's edges.
    if (!s.with_properties) first_hop = &links;
  }

  const bool shortest = op.shortest_ != 0;
  const bool use_visited = shortest && s.min < 2;
  NodeIdSet visited;
  if (use_visited) visited.insert(source_id);
  // Only the nodes of some shortest path to the target are walked (see shortest_paths.h).
  std::optional<ShortestPathNodes> on_shortest;
  if (use_visited && bound_id) {
    KORVEL_ASSIGN_OR_RETURN(on_shortest, shortest_path_nodes(s, source_id, *bound_id));
  }

  // The partial paths of the level being walked and of the next one, each charged while it lives
  // (measured on one entry per level: the entries of a level are alike).
  std::array<HeldMemory, 2> level_held;
  std::vector<FrontierEntry> frontier;
  // Only an optional expansion needs the input row again (to pad it when nothing matched).
  frontier.push_back(FrontierEntry{want_path ? core::RuntimeList{source_value} : core::RuntimeList{}, {}, {},
                                   source_id, op.optional_ ? input : std::move(input)});
  StopCheck stop;
  for (std::uint32_t h = 1; h <= s.max && !frontier.empty(); ++h) {
    if (shortest && emitted) break;
    std::vector<std::vector<read::EdgeView>> fetched;
    fetched.reserve(frontier.size());
    std::vector<NodeId> neighbours;
    NodeIdSet seen;
    if (h == 1 && first_hop) fetched.push_back(std::move(*first_hop));
    for (std::size_t i = fetched.size(); i < frontier.size(); ++i) {
      // A variable-length frontier can grow past millions of paths: check while fetching and expanding.
      KORVEL_TRY(check_deadline_every(i));
      const FrontierEntry& entry = frontier[i];
      KORVEL_ASSIGN_OR_RETURN(auto edges, fetch_edges_for_types(s, entry.node));
      if (!op.target_bound_) {
        for (const read::EdgeView& e : edges) {
          NodeId n = neighbour_of(s, e, entry.node);
          if (!s.targets.contains(n) && seen.insert(n).second) neighbours.push_back(n);
        }
      }
      fetched.push_back(std::move(edges));
    }
    KORVEL_TRY(prefetch_targets(s, neighbours));

    std::vector<FrontierEntry> next;
    HeldMemory& next_held = level_held[h % 2];
    std::uint64_t next_entry_bytes = 0;
    NodeIdSet level;
    bool level_done = false;
    // Nothing expands past the last hop, so its rows are moved out instead of kept for a next level.
    const bool last_hop = h == s.max;
    const bool want_rel = op.edge_variable_.has_value() || want_path;
    for (std::size_t i = 0; i < frontier.size() && !level_done; ++i) {
      KORVEL_TRY(check_deadline_every(i));
      FrontierEntry& entry = frontier[i];
      std::vector<read::EdgeView>& edges = fetched[i];
      for (std::size_t j = 0; j < edges.size(); ++j) {
        KORVEL_TRY(stop.tick());  // a node of many edges is a long step of its own
        read::EdgeView& edge = edges[j];
        const NodeId neighbour = neighbour_of(s, edge, entry.node);
        if (use_visited && visited.contains(neighbour)) continue;
        if (on_shortest && !on_shortest->allows(h, neighbour)) continue;
        if (op.shortest_ == 1 && !level.insert(neighbour).second) continue;
        EdgeKey key;
        if (track_edges) {
          key = EdgeKey{edge.edge_type, edge.src, edge.dst};
          if (std::ranges::find(entry.edges, key) != entry.edges.end()) continue;
        }
        KORVEL_ASSIGN_OR_RETURN(std::optional<ExpandTarget> target,
                                expand_target(s, neighbour, bound_value ? &*bound_value : nullptr, want_path));
        if (!target) continue;
        const bool emit = h >= std::max<std::uint32_t>(s.min, 1) && target->emittable &&
                          (!bound_id || neighbour == *bound_id);
        if (last_hop && !emit) continue;
        RuntimeValue rel;
        if (want_rel) rel = RuntimeValue::rel(rel_value(std::move(edge)));
        // The entry's row is copied for every edge but its last one on the last hop, which takes it.
        const bool take = last_hop && j + 1 == edges.size();
        Row row = take ? std::move(entry.row) : entry.row.with_room(2);
        core::RuntimeList rels;
        if (rel_list) {
          rels = take ? std::move(entry.rels) : entry.rels;
          rels.push_back(rel);
          row.insert_or_assign(*op.edge_variable_, RuntimeValue::list(rels));
        } else if (want_path) {
          bind_optional(row, op.edge_variable_, rel);
        } else {
          bind_optional(row, op.edge_variable_, std::move(rel));
        }
        core::RuntimeList path;
        if (want_path) {
          path = take ? std::move(entry.path) : entry.path;
          path.push_back(std::move(rel));
          path.push_back(target->node ? *target->node : RuntimeValue::null());
        }
        if (!op.target_bound_ && target->node) row.insert_or_assign(op.target_, std::move(*target->node));
        if (emit) {
          if (last_hop) {
            if (want_path) row.insert_or_assign(*op.path_variable_, RuntimeValue::path(std::move(path)));
            KORVEL_TRY(output.push(std::move(row)));
          } else {
            Row emitted_row = row;
            if (want_path) emitted_row.insert_or_assign(*op.path_variable_, RuntimeValue::path(path));
            KORVEL_TRY(output.push(std::move(emitted_row)));
          }
          emitted = true;
          // The rows come in the order a full run gives them: the first ones are the same.
          if (output.full()) return {};
        }
        if (!last_hop) {
          std::vector<EdgeKey> keys;
          if (track_edges) {
            keys = entry.edges;
            keys.push_back(std::move(key));
          }
          next.push_back(FrontierEntry{std::move(path), std::move(rels), std::move(keys), neighbour, std::move(row)});
          if (next_entry_bytes == 0) next_entry_bytes = entry_bytes(next.back());
          KORVEL_TRY(next_held.add(next_entry_bytes));
        }
        if (op.shortest_ == 1 && emitted) {
          level_done = true;
          break;
        }
      }
      if (op.shortest_ == 1 && emitted) level_done = true;
    }
    if (shortest && emitted) break;
    if (use_visited)
      for (const FrontierEntry& e : next) visited.insert(e.node);
    frontier = std::move(next);
    level_held[(h + 1) % 2].release();  // the level just walked is gone
  }

  if (out.size() == first_out && op.optional_) pad(std::move(input));
  return {};
}

// Rows read per batch of first-hop targets.
constexpr std::size_t kBatchRows = 1024;

// A single hop reads its targets by label. Read one at a time, each input row's batch visits every
// node table covering its targets, so the edges of up to `kBatchRows` input rows are fetched first
// and their targets read in one batch. Returns the edges per row, in row order; the first row whose
// source would fail ends the batch, so that it fails in its turn as it would alone.
ExecResult<std::vector<std::vector<read::EdgeView>>> fetch_first_hops(const ExpandSetup& s,
                                                                      std::span<const Row> rows) {
  std::vector<std::vector<read::EdgeView>> fetched;
  std::vector<NodeId> neighbours;
  for (const Row& row : rows) {
    KORVEL_TRY(check_deadline_every(fetched.size()));
    auto src = row.find(s.op.source_);
    if (src != row.end() && src->second.is_null()) {
      fetched.emplace_back();  // matches nothing
      continue;
    }
    if (src == row.end() || !src->second.node_if()) break;
    KORVEL_ASSIGN_OR_RETURN(auto edges, fetch_edges_for_types(s, src->second.node_if()->id_));
    for (const read::EdgeView& e : edges) neighbours.push_back(neighbour_of(s, e, src->second.node_if()->id_));
    fetched.push_back(std::move(edges));
  }
  // Each once; the read answers per id, so their order does not matter. One source's partners
  // often come ascending already.
  if (!std::ranges::is_sorted(neighbours)) std::ranges::sort(neighbours);
  neighbours.erase(std::ranges::unique(neighbours).begin(), neighbours.end());
  KORVEL_TRY(prefetch_targets(s, neighbours));
  return fetched;
}

bool batches_first_hop(const ExpandSetup& s, std::optional<std::uint64_t> output_limit) {
  return s.max == 1 && !s.op.target_bound_ && !s.op.target_labels_.empty() && !output_limit;
}

// Edges per range of a batch expanded side by side, and the edges a batch needs to be.
constexpr std::size_t kWideRangeEdges = 8192;
constexpr std::size_t kWideBatchEdges = 4 * kWideRangeEdges;

// Whether a batch of first hops is expanded in ranges of its edges side by side (expand_wide): a
// plain hop (each edge one row or none, no padding, no path), with many edges, under no row cap
// (which counts rows as they come). fetch_first_hops has read every target of the batch, so the
// ranges only look targets up.
bool expands_wide(const ExpandSetup& s, const std::vector<std::vector<read::EdgeView>>& first_hops) {
  const plan::Expand& op = s.op;
  if (op.optional_ || op.var_length_ || op.path_variable_ || op.shortest_ != 0 || s.min != 1 ||
      base::compute_pool().size() == 0 || current_row_cap() || general_operators_only())
    return false;
  std::size_t edges = 0;
  for (const std::vector<read::EdgeView>& hop : first_hops) edges += hop.size();
  return edges >= kWideBatchEdges;
}

// A batch's rows from its first hops, expanded in ranges of edges side by side: each range holds
// consecutive edges of consecutive rows, and each row's part of a range gives the rows expand_one
// gives for those edges alone. The ranges' rows, appended in range order, are so the batch's rows
// in order. Ranges go a wave at a time, the output charged after each; the first error in range
// order is the error.
ExecResult<void> expand_wide(const ExpandSetup& s, const RowList& rows, std::size_t first_row,
                             std::vector<std::vector<read::EdgeView>>& first_hops, RowList& out, GrowthCharge& growth) {
  struct Slice {
    std::size_t row;
    std::vector<read::EdgeView> edges;
  };
  struct Range {
    std::vector<Slice> slices;
    RowList rows;
    std::optional<ExecError> error;
  };
  std::vector<Range> ranges(1);
  std::size_t filled = 0;
  for (std::size_t k = 0; k < first_hops.size(); ++k) {
    std::vector<read::EdgeView>& edges = first_hops[k];
    for (std::size_t begin = 0; begin < edges.size();) {
      if (filled == kWideRangeEdges) {
        ranges.emplace_back();
        filled = 0;
      }
      const std::size_t end = std::min(edges.size(), begin + (kWideRangeEdges - filled));
      ranges.back().slices.push_back(Slice{first_row + k, {std::make_move_iterator(edges.begin() + begin),
                                                            std::make_move_iterator(edges.begin() + end)}});
      filled += end - begin;
      begin = end;
    }
  }
  const std::size_t width = base::compute_pool().size() + 1;
  for (std::size_t first = 0; first < ranges.size(); first += width) {
    KORVEL_TRY(check_deadline());
    const std::size_t wave = std::min(width, ranges.size() - first);
    query_parallel_for(wave, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = first + begin; j < first + end; ++j) {
        Range& range = ranges[j];
        GrowthCharge own;  // the range's rows are charged again with the wave's
        // Every row a range builds holds its source: in a box of the range's own.
        PrivateBoxes boxes;
        for (Slice& slice : range.slices) {
          auto done = expand_one(s, boxes.copy(rows[slice.row]),
                                 ExpandOutput{range.rows, own, std::nullopt}, &slice.edges);
          if (!done) {
            range.error = std::move(done).error();
            break;
          }
        }
        release_query_memory(own.charged());
      }
    });
    for (std::size_t j = first; j < first + wave; ++j) {
      if (ranges[j].error) return std::unexpected(std::move(*ranges[j].error));
      append_rows(out, std::move(ranges[j].rows));
      KORVEL_TRY(growth.update(out));
    }
  }
  return {};
}

}  // namespace

ExecResult<std::optional<HopRange>> resolve_var_length_range(const std::optional<plan::VarLength>& var_length,
                                                             const Params& params) {
  if (!var_length) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::uint32_t min, resolve_bound(var_length->min_, var_length->min_parameter_, params));
  KORVEL_ASSIGN_OR_RETURN(std::uint32_t max, resolve_bound(var_length->max_, var_length->max_parameter_, params));
  if (max < min) {
    return std::unexpected(
        ExecError::runtime(fmt::format("variable-length range resolves to *{}..{} (max < min)", min, max)));
  }
  return HopRange{min, max};
}

ExpandRun::ExpandRun(ExpandSetup setup) : setup_(std::make_unique<ExpandSetup>(std::move(setup))) {}
ExpandRun::~ExpandRun() = default;
ExpandRun::ExpandRun(ExpandRun&&) noexcept = default;

ExecResult<ExpandRun> ExpandRun::start(const plan::Expand& op, const read::Snapshot& snapshot, const Params& params,
                                       const std::set<std::string>& referenced, const cypher::Expr* target_test,
                                       std::shared_ptr<const JoinKeySet> join_keys) {
  KORVEL_ASSIGN_OR_RETURN(ExpandSetup s,
                          make_expand_setup(op, snapshot, params, referenced, target_test, std::move(join_keys)));
  return ExpandRun(std::move(s));
}

void ExpandRun::count_targets_with(const ExpandRun& other) { setup_->targets_asked = other.setup_->targets_asked; }

ExecResult<RowList> ExpandRun::rows(RowList rows, std::optional<std::uint64_t> output_limit) {
  const ExpandSetup& s = *setup_;
  RowList out;
  // The output can be far larger than the input; it is charged while it grows, and the walk charges
  // the finished list again in whole.
  GrowthCharge growth;
  const bool batched = batches_first_hop(s, output_limit);
  std::vector<std::vector<read::EdgeView>> first_hops;
  std::size_t batch_start = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    KORVEL_TRY(check_deadline());
    if (auto cap = current_row_cap(); cap && out.size() > *cap) {
      return std::unexpected(ExecError::row_cap_exceeded(*cap));
    }
    if (output_limit && out.size() >= *output_limit) break;
    if (batched && r == batch_start + first_hops.size()) {
      // A row the last batch did not cover starts the next one; a row the batch stopped at
      // (a source that is not a node) runs alone.
      batch_start = r;
      const std::size_t n = std::min(kBatchRows, rows.size() - r);
      KORVEL_ASSIGN_OR_RETURN(first_hops, fetch_first_hops(s, std::span<const Row>(rows).subspan(r, n)));
      if (first_hops.empty()) {
        KORVEL_TRY(expand_one(s, std::move(rows[r]), ExpandOutput{out, growth, output_limit}, nullptr));
        batch_start = r + 1;
        continue;
      }
      if (expands_wide(s, first_hops)) {
        KORVEL_TRY(expand_wide(s, rows, r, first_hops, out, growth));
        r += first_hops.size() - 1;
        continue;
      }
    }
    std::vector<read::EdgeView>* first_hop = batched ? &first_hops[r - batch_start] : nullptr;
    KORVEL_TRY(expand_one(s, std::move(rows[r]), ExpandOutput{out, growth, output_limit}, first_hop));
  }
  release_query_memory(growth.charged());
  return out;
}

ExecResult<RowList> expand_rows(RowList rows, const plan::Expand& op, const read::Snapshot& snapshot,
                                const Params& params, const std::set<std::string>& referenced,
                                std::optional<std::uint64_t> output_limit, const cypher::Expr* target_test,
                                std::shared_ptr<const JoinKeySet> join_keys) {
  // One span for every expansion in row form: the read executor's, the write executor's and the
  // factorised executor's fallback alike.
  const core::ScopedProfileSpan span("walker::execute_expand");
  KORVEL_ASSIGN_OR_RETURN(ExpandRun run,
                          ExpandRun::start(op, snapshot, params, referenced, target_test, std::move(join_keys)));
  return run.rows(std::move(rows), output_limit);
}

namespace {

// A single plain hop to targets of a label, whose rows a test of the target alone may leave out,
// when neither a row cap (which counts the hop's own rows) nor the general operators alone rule.
const plan::Expand* hop_testing_targets(const plan::LogicalPlan& child) {
  const auto* hop = std::get_if<plan::Expand>(&child.node_);
  if (hop == nullptr || hop->optional_ || hop->var_length_ || hop->path_variable_ || hop->target_bound_ ||
      hop->shortest_ != 0 || hop->target_labels_.empty())
    return nullptr;
  if (current_row_cap() || general_operators_only()) return nullptr;
  return hop;
}

// Whether `e` reads nothing but the hop's target and cannot fail.
bool tests_target_alone(const cypher::Expr& e, const plan::Expand& hop, const Params& params) {
  std::set<std::string> read;
  plan::expr_variables(e, read);
  return read == std::set<std::string>{hop.target_} && cannot_fail(e, params);
}

}  // namespace

const cypher::Expr* filter_on_targets(const plan::LogicalPlan& parent, const plan::LogicalPlan& child,
                                      const Params& params) {
  const auto* filter = std::get_if<plan::Filter>(&parent.node_);
  if (filter == nullptr || filter->input_.get() != &child) return nullptr;
  const plan::Expand* hop = hop_testing_targets(child);
  if (hop == nullptr || !tests_target_alone(filter->predicate_, *hop, params)) return nullptr;
  return &filter->predicate_;
}

std::shared_ptr<const JoinKeySet> join_keys_on_targets(const plan::LogicalPlan& parent, const plan::LogicalPlan& child,
                                                       const RowList& build, const Params& params) {
  const auto* join = std::get_if<plan::HashJoin>(&parent.node_);
  if (join == nullptr || join->right_.get() != &child || join->keys_.empty()) return nullptr;
  const plan::Expand* hop = hop_testing_targets(child);
  if (hop == nullptr) return nullptr;
  for (const plan::JoinKey& key : join->keys_)
    if (!tests_target_alone(key.second, *hop, params)) return nullptr;
  return JoinKeySet::of_build_rows(build, *join, params);
}

}  // namespace korvel::exec
