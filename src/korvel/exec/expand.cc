// Expand and OptionalExpand: breadth-first expansion from each input row's source node, one output
// row per path within the hop range, every path of one hop count before any longer one.
#include "korvel/exec/expand.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "korvel/exec/expand_steps.h"
#include "korvel/exec/query_limits.h"

namespace korvel::exec {
namespace {

using core::NodeId;
using core::Row;
using core::RuntimeValue;

// A named parameter takes precedence over the literal: with `$n` = 5 the bound is 5 whatever
// `literal` holds. A missing, non-integer or negative parameter is a runtime error, and the sign
// is checked before the narrowing cast below.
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
  // Keys of the relationships already on this path, searched so that none is walked twice.
  std::vector<EdgeKey> edges;   // only when more than one hop is possible
  NodeId node;
  Row row;
};

using NodeIdSet = std::unordered_set<NodeId>;

void bind_optional(Row& row, const std::optional<std::string>& name, RuntimeValue value) {
  if (name) row.insert_or_assign(*name, std::move(value));
}

// The rows of one input row, appended to `out`.
ExecResult<void> expand_one(const ExpandSetup& s, Row input, RowList& out) {
  const plan::Expand& op = s.op;
  // The padded row of an optional expansion that found nothing.
  auto pad = [&](Row row) {
    bind_optional(row, op.edge_variable_, RuntimeValue::null());
    // A target that was already bound keeps its value; only names this expansion would have
    // introduced become null.
    if (!op.target_bound_) row.insert_or_assign(op.target_, RuntimeValue::null());
    bind_optional(row, op.path_variable_, RuntimeValue::null());
    out.push_back(std::move(row));
  };
  // A source that is present but null means no match, while an absent or non-node source falls
  // through to the error below.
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

  // Set when the target is already bound by the row; then only paths ending at that node are
  // emitted. A missing or non-node target is an error, but a null one is simply no match.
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
  // With at most one hop a path cannot repeat a relationship, so no keys are kept.
  const bool track_edges = s.max > 1;
  // `out` is shared by all input rows; this mark lets the padding at the end ask whether this row
  // alone produced anything.
  const std::size_t first_out = out.size();
  bool emitted = false;

  // The zero-hop path: for a range such as *0..2 the source is itself the first target, with a
  // null edge variable and a path of one node. It must still carry the target labels and match a
  // bound target.
  if (s.min == 0) {
    // A copy, because `src` points into `input`, and both the frontier and the final padding still
    // need that row.
    Row row = input;
    if (!op.target_bound_) row.insert_or_assign(op.target_, source_value);
    bind_optional(row, op.edge_variable_, RuntimeValue::null());
    bind_optional(row, op.path_variable_, RuntimeValue::path({source_value}));
    if (has_all_labels(*src, op.target_labels_) && (!bound_id || *bound_id == source_id)) {
      out.push_back(std::move(row));
      emitted = true;
    }
  }

  const bool shortest = op.shortest_ != 0;
  // Skipping visited nodes is right only when the first arrival at a node may be emitted. With a
  // minimum of 2, a node met at hop 1 cannot be emitted yet but may be at hop 2, so pruning it
  // would lose that match.
  const bool use_visited = shortest && s.min < 2;
  NodeIdSet visited;
  if (use_visited) visited.insert(source_id);

  std::vector<FrontierEntry> frontier;
  frontier.push_back(FrontierEntry{want_path ? core::RuntimeList{source_value} : core::RuntimeList{}, {}, source_id,
                                   input});
  // Each pass handles one hop count: fetch the edges of the whole frontier, prefetch the new
  // neighbours together, then emit rows and build the next frontier. Even a very large maximum
  // ends, because a path never reuses a relationship and the frontier finally empties.
  for (std::uint32_t h = 1; h <= s.max && !frontier.empty(); ++h) {
    if (shortest && emitted) break;
    std::vector<std::vector<read::EdgeView>> fetched;
    fetched.reserve(frontier.size());
    std::vector<NodeId> neighbours;
    NodeIdSet seen;
    for (const FrontierEntry& entry : frontier) {
      KORVEL_ASSIGN_OR_RETURN(auto edges, fetch_edges_for_types(s, entry.node));
      // With a bound target `neighbours` stays empty, so no nodes are named for prefetching.
      if (!op.target_bound_) {
        for (const read::EdgeView& e : edges) {
          NodeId n = neighbour_of(s, e, entry.node);
          if (seen.insert(n).second) neighbours.push_back(n);
        }
      }
      // Entry i of `fetched` holds the edges of frontier[i]; the loop below relies on the two
      // staying in step.
      fetched.push_back(std::move(edges));
    }
    KORVEL_TRY(prefetch_targets(s, neighbours));

    std::vector<FrontierEntry> next;
    NodeIdSet level;
    bool level_done = false;
    // Nothing expands past the last hop, so its rows are moved out instead of kept for a next level.
    const bool last_hop = h == s.max;
    const bool want_rel = op.edge_variable_.has_value() || want_path;
    for (std::size_t i = 0; i < frontier.size() && !level_done; ++i) {
      FrontierEntry& entry = frontier[i];
      std::vector<read::EdgeView>& edges = fetched[i];
      for (std::size_t j = 0; j < edges.size(); ++j) {
        read::EdgeView& edge = edges[j];
        const NodeId neighbour = neighbour_of(s, edge, entry.node);
        if (use_visited && visited.contains(neighbour)) continue;
        // When shortest_ is 1, one arrival per node and hop is enough; for other values parallel
        // arrivals in the same hop are kept.
        if (op.shortest_ == 1 && !level.insert(neighbour).second) continue;
        EdgeKey key;
        if (track_edges) {
          key = EdgeKey{edge.edge_type, edge.src, edge.dst};
          // Only relationships must be distinct within a path; outside the visited check above, a
          // node may occur again.
          if (std::ranges::find(entry.edges, key) != entry.edges.end()) continue;
        }
        KORVEL_ASSIGN_OR_RETURN(std::optional<ExpandTarget> target,
                                expand_target(s, neighbour, bound_value ? &*bound_value : nullptr, want_path));
        // No target drops the edge altogether, whereas a target that is merely not emittable can
        // still carry the path to longer hops.
        if (!target) continue;
        // For *2..3, hop 1 fails this test and is only extended, hop 2 is emitted and extended,
        // and hop 3 is only emitted.
        const bool emit = h >= std::max<std::uint32_t>(s.min, 1) && target->emittable &&
                          (!bound_id || neighbour == *bound_id);
        if (last_hop && !emit) continue;
        RuntimeValue rel;
        // The edge is moved from here, so the neighbour and the key have to be read before this
        // point.
        if (want_rel) rel = RuntimeValue::rel(rel_value(std::move(edge)));
        // The entry's row is copied for every edge but its last one on the last hop, which takes it.
        const bool take = last_hop && j + 1 == edges.size();
        Row row = take ? std::move(entry.row) : entry.row;
        if (want_path) bind_optional(row, op.edge_variable_, rel);
        else bind_optional(row, op.edge_variable_, std::move(rel));
        core::RuntimeList path;
        if (want_path) {
          path = take ? std::move(entry.path) : entry.path;
          path.push_back(std::move(rel));
          path.push_back(target->node ? *target->node : RuntimeValue::null());
        }
        // This moves the node out, so the path above must have taken its copy first.
        if (!op.target_bound_ && target->node) row.insert_or_assign(op.target_, std::move(*target->node));
        if (emit) {
          if (last_hop) {
            if (want_path) row.insert_or_assign(*op.path_variable_, RuntimeValue::path(std::move(path)));
            out.push_back(std::move(row));
          } else {
            // The row itself travels on to the next hop, so a copy is emitted, and only that copy
            // gets the path variable.
            Row emitted_row = row;
            if (want_path) emitted_row.insert_or_assign(*op.path_variable_, RuntimeValue::path(path));
            out.push_back(std::move(emitted_row));
          }
          emitted = true;
        }
        if (!last_hop) {
          std::vector<EdgeKey> keys;
          if (track_edges) {
            keys = entry.edges;
            keys.push_back(std::move(key));
          }
          next.push_back(FrontierEntry{std::move(path), std::move(keys), neighbour, std::move(row)});
        }
        // A shortest_ of 1 ends with its first row; other nonzero values finish the hop, so
        // further paths of the same length come out too.
        if (op.shortest_ == 1 && emitted) {
          level_done = true;
          break;
        }
      }
      if (op.shortest_ == 1 && emitted) level_done = true;
    }
    if (shortest && emitted) break;
    // Nodes are marked only after the whole hop, which lets several paths of equal length reach
    // the same node.
    if (use_visited)
      for (const FrontierEntry& e : next) visited.insert(e.node);
    frontier = std::move(next);
  }

  if (out.size() == first_out && op.optional_) pad(std::move(input));
  return {};
}

}  // namespace

ExecResult<std::optional<HopRange>> resolve_var_length_range(const std::optional<plan::VarLength>& var_length,
                                                             const Params& params) {
  if (!var_length) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::uint32_t min, resolve_bound(var_length->min_, var_length->min_parameter_, params));
  KORVEL_ASSIGN_OR_RETURN(std::uint32_t max, resolve_bound(var_length->max_, var_length->max_parameter_, params));
  // Equal bounds are fine, so *2..2 means exactly two hops, while `$lo` = 3 with `$hi` = 1 fails
  // here.
  if (max < min) {
    return std::unexpected(
        ExecError::runtime(fmt::format("variable-length range resolves to *{}..{} (max < min)", min, max)));
  }
  return HopRange{min, max};
}

ExecResult<RowList> expand_rows(RowList rows, const plan::Expand& op, const read::Snapshot& snapshot,
                                const Params& params, const std::set<std::string>& referenced,
                                std::optional<std::uint64_t> output_limit) {
  // Built once before the loop, so a setup error is reported even when there are no input rows.
  KORVEL_ASSIGN_OR_RETURN(ExpandSetup s, make_expand_setup(op, snapshot, params, referenced));
  RowList out;
  for (Row& row : rows) {
    KORVEL_TRY(check_deadline());
    // Tested between input rows: with a cap of 100, exactly 100 rows pass and 101 fail before the
    // next input row is expanded.
    if (auto cap = current_row_cap(); cap && out.size() > *cap) {
      return std::unexpected(ExecError::row_cap_exceeded(*cap));
    }
    // Reaching the limit stops further expansion but cuts nothing: with a limit of 10, 8 rows so
    // far and 5 from the next input row, 13 rows are returned.
    if (output_limit && out.size() >= *output_limit) break;
    KORVEL_TRY(expand_one(s, std::move(row), out));
  }
  return out;
}

}  // namespace korvel::exec
