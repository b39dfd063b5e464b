#include "korvel/exec/factorised/factorised_expand.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "korvel/core/profile.h"
#include "korvel/exec/rows/expand.h"
#include "korvel/exec/rows/expand_steps.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"

namespace korvel::exec {
namespace {

using core::NodeId;
using core::RuntimeValue;

// One partial path: the node it has reached and the batch node holding its last hop.
struct FrontierEntry {
  NodeId node;
  std::uint32_t at = 0;
  std::vector<EdgeKey> edges;  // only when more than one hop is possible
  core::RuntimeList rels;      // the path's relationships; only for a named variable-length one
};

struct Names {
  SharedName target;
  SharedName edge;  // null when the relationship is not named
};

// Appends the padded node of an optional expansion that found nothing for the row at `s`.
ExecResult<void> pad(FactorizedBatch& batch, std::uint32_t s, const plan::Expand& op, const Names& names,
                     std::vector<std::uint32_t>& out) {
  std::vector<FactorColumn> columns;
  if (names.edge) columns.push_back(FactorColumn{names.edge, RuntimeValue::null()});
  if (!op.target_bound_) columns.push_back(FactorColumn{names.target, RuntimeValue::null()});
  KORVEL_ASSIGN_OR_RETURN(std::uint32_t node, append_factor_node(batch, s, std::move(columns)));
  out.push_back(node);
  return {};
}

// What a partial path holds beside its batch node.
std::uint64_t entry_bytes(const FrontierEntry& e) {
  std::uint64_t total = sizeof(FrontierEntry) + e.edges.capacity() * sizeof(EdgeKey);
  for (const RuntimeValue& v : e.rels) total += sizeof(RuntimeValue) + estimate_value_bytes(v);
  return total;
}

// How one row's expansion grows the batch: charged as it grows, and stopped once `room` result
// rows are found (the first rows a LIMIT keeps; a full run gives the same ones first).
struct BatchGrowth {
  GrowthCharge& charge;
  std::optional<std::size_t> room;
  ExecResult<void> update(const FactorizedBatch& batch) {
    return charge.update(batch.nodes_.size(), [&] { return estimate_factor_node_bytes(batch.nodes_.back()); });
  }
  bool full(const std::vector<std::uint32_t>& out) const { return room && out.size() >= *room; }
};

// The paths of the row at `s`; their nodes are appended to `batch` and the result rows to `out`.
ExecResult<void> expand_entry(const ExpandSetup& x, const Names& names, FactorizedBatch& batch, std::uint32_t s,
                              std::vector<std::uint32_t>& out, BatchGrowth growth) {
  const plan::Expand& op = x.op;
  // Appending nodes moves them, not their column lists, so this stays valid while the row grows.
  const RuntimeValue* source = factor_lookup(batch.nodes_, s, op.source_);
  if (!source) {
    return std::unexpected(
        ExecError::runtime(fmt::format("Expand source `{}` is not bound in the input row", op.source_)));
  }
  // What an earlier OPTIONAL MATCH leaves: it matches nothing.
  if (source->is_null()) return op.optional_ ? pad(batch, s, op, names, out) : ExecResult<void>{};
  const core::NodeValue* src = source->node_if();
  if (!src) return std::unexpected(ExecError::runtime(fmt::format("Expand source `{}` is not a Node", op.source_)));
  const NodeId source_id = src->id_;

  std::optional<NodeId> bound_id;
  if (op.target_bound_) {
    const RuntimeValue* v = factor_lookup(batch.nodes_, s, op.target_);
    if (v && v->node_if()) {
      bound_id = v->node_if()->id_;
    } else if (!v || !v->is_null()) {
      return std::unexpected(ExecError::runtime(fmt::format("Expand back-reference target `{}` is not a Node (got {})",
                                                            op.target_, core::debug_optional(v))));
    } else {
      return op.optional_ ? pad(batch, s, op, names, out) : ExecResult<void>{};
    }
  }

  const std::size_t first_out = out.size();
  // A variable-length relationship variable holds the list of the path's relationships.
  const bool rel_list = names.edge && op.var_length_.has_value();
  if (x.min == 0 && has_all_labels(*src, op.target_labels_) && (!bound_id || *bound_id == source_id)) {
    std::vector<FactorColumn> columns;
    if (names.edge) columns.push_back(FactorColumn{names.edge, rel_list ? RuntimeValue::list({}) : RuntimeValue::null()});
    if (!op.target_bound_) columns.push_back(FactorColumn{names.target, *source});
    KORVEL_ASSIGN_OR_RETURN(std::uint32_t node, append_factor_node(batch, s, std::move(columns)));
    out.push_back(node);
    if (growth.full(out)) return {};
  }

  std::vector<read::EdgeView> links;
  if (bound_id && tests_bound_link(x)) {
    KORVEL_ASSIGN_OR_RETURN(links, bound_target_links(x, source_id, *bound_id));
    if (links.empty()) return out.size() == first_out && op.optional_ ? pad(batch, s, op, names, out) : ExecResult<void>{};
  }
  // With no property to read, the links are the hop's edges.
  const bool linked_hop = !links.empty() && !x.with_properties;

  const bool track_edges = x.max > 1;
  // The partial paths of the level walked and of the next one, each charged while it lives.
  std::array<HeldMemory, 2> level_held;
  std::vector<FrontierEntry> frontier;
  frontier.push_back(FrontierEntry{source_id, s, {}, {}});
  StopCheck stop;
  for (std::uint32_t h = 1; h <= x.max && !frontier.empty(); ++h) {
    const bool last = h == x.max;
    std::vector<std::vector<read::EdgeView>> fetched;
    fetched.reserve(frontier.size());
    std::vector<NodeId> neighbours;
    std::unordered_set<NodeId> seen;
    for (const FrontierEntry& entry : frontier) {
      // A variable-length frontier can grow past millions of paths: check while fetching and expanding.
      KORVEL_TRY(check_deadline_every(fetched.size()));
      if (h == 1 && linked_hop) {
        fetched.push_back(std::move(links));
        continue;
      }
      KORVEL_ASSIGN_OR_RETURN(auto edges, fetch_edges_for_types(x, entry.node));
      if (!op.target_bound_) {
        for (const read::EdgeView& e : edges) {
          NodeId n = neighbour_of(x, e, entry.node);
          if (seen.insert(n).second) neighbours.push_back(n);
        }
      }
      fetched.push_back(std::move(edges));
    }
    KORVEL_TRY(prefetch_targets(x, neighbours));

    std::vector<FrontierEntry> next;
    HeldMemory& next_held = level_held[h % 2];
    std::uint64_t next_entry_bytes = 0;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      KORVEL_TRY(check_deadline_every(i));
      const FrontierEntry& entry = frontier[i];
      for (read::EdgeView& edge : fetched[i]) {
        KORVEL_TRY(stop.tick());  // a node of many edges is a long step of its own
        const NodeId neighbour = neighbour_of(x, edge, entry.node);
        EdgeKey key;
        if (track_edges) {
          key = EdgeKey{edge.edge_type, edge.src, edge.dst};
          if (std::ranges::find(entry.edges, key) != entry.edges.end()) continue;
        }
        KORVEL_ASSIGN_OR_RETURN(std::optional<ExpandTarget> target, expand_target(x, neighbour, nullptr, false));
        if (!target) continue;
        const bool emit = h >= std::max<std::uint32_t>(x.min, 1) && target->emittable &&
                          (!bound_id || neighbour == *bound_id);
        // A last-hop edge that is no result would only be an ancestor of nothing.
        if (last && !emit) continue;
        std::vector<FactorColumn> columns;
        core::RuntimeList rels;
        if (rel_list) {
          rels = entry.rels;
          rels.push_back(RuntimeValue::rel(rel_value(std::move(edge))));
          columns.push_back(FactorColumn{names.edge, RuntimeValue::list(rels)});
        } else if (names.edge) {
          columns.push_back(FactorColumn{names.edge, RuntimeValue::rel(rel_value(std::move(edge)))});
        }
        if (!op.target_bound_ && target->node) columns.push_back(FactorColumn{names.target, std::move(*target->node)});
        KORVEL_ASSIGN_OR_RETURN(std::uint32_t node, append_factor_node(batch, entry.at, std::move(columns)));
        KORVEL_TRY(growth.update(batch));
        if (emit) out.push_back(node);
        if (growth.full(out)) return {};
        if (last) continue;
        std::vector<EdgeKey> keys;
        if (track_edges) {
          keys = entry.edges;
          keys.push_back(std::move(key));
        }
        next.push_back(FrontierEntry{neighbour, node, std::move(keys), std::move(rels)});
        if (next_entry_bytes == 0) next_entry_bytes = entry_bytes(next.back());
        KORVEL_TRY(next_held.add(next_entry_bytes));
      }
    }
    frontier = std::move(next);
    level_held[(h + 1) % 2].release();  // the level just walked is gone
  }
  if (out.size() == first_out && op.optional_) return pad(batch, s, op, names, out);
  return {};
}

}  // namespace

ExecResult<FactorizedBatch> expand_factorised(FactorizedBatch input, const plan::Expand& op,
                                              const read::Snapshot& snapshot, const Params& params,
                                              const std::set<std::string>& referenced,
                                              std::optional<std::uint64_t> output_limit) {
  if (op.path_variable_ || op.shortest_ != 0) {
    KORVEL_ASSIGN_OR_RETURN(RowList in, factor_to_rows(input));
    KORVEL_ASSIGN_OR_RETURN(RowList rows, expand_rows(std::move(in), op, snapshot, params, referenced, output_limit));
    return factor_from_rows(std::move(rows));
  }
  KORVEL_ASSIGN_OR_RETURN(ExpandSetup x, make_expand_setup(op, snapshot, params, referenced));
  const core::ScopedProfileSpan span("walker::execute_expand_factor");
  const Names names{shared_name(op.target_), op.edge_variable_ ? shared_name(*op.edge_variable_) : nullptr};
  std::vector<std::uint32_t> selection = std::move(input.selection_);
  input.selection_.clear();
  std::vector<std::uint32_t> out;
  // The batch may grow far beyond its input; charged while it grows, again in whole by the run.
  GrowthCharge growth;
  for (std::uint32_t s : selection) {
    KORVEL_TRY(check_deadline());
    KORVEL_TRY(growth.update(input.nodes_.size(), [&] { return estimate_factor_node_bytes(input.nodes_.back()); }));
    if (auto cap = current_row_cap(); cap && input.selection_.size() > *cap) {
      return std::unexpected(ExecError::row_cap_exceeded(*cap));
    }
    if (output_limit && input.selection_.size() >= *output_limit) break;
    out.clear();
    std::optional<std::size_t> room;
    if (output_limit) room = static_cast<std::size_t>(*output_limit - input.selection_.size());
    KORVEL_TRY(expand_entry(x, names, input, s, out, BatchGrowth{growth, room}));
    KORVEL_TRY(check_factor_capacity(input.selection_.size(), out.size()));
    input.selection_.insert(input.selection_.end(), out.begin(), out.end());
  }
  release_query_memory(growth.charged());
  return input;
}

}  // namespace korvel::exec
