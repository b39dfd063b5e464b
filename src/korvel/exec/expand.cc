// Expand and OptionalExpand: breadth-first expansion from each input row's source node, one output
// row per path within the hop range, every path of one hop count before any longer one.
#include "korvel/exec/expand.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "korvel/exec/query_limits.h"
#include "korvel/read/edge_scan.h"
#include "korvel/read/expansion.h"

namespace korvel::exec {
namespace {

using core::NodeId;
using core::Row;
using core::RuntimeValue;

// An open-ended range stops here.
constexpr std::uint32_t kOpenRangeDepth = 64;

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

// The identity of an edge within one path; the walking direction plays no part.
struct EdgeKey {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

// One partial path of the expansion of one input row.
struct FrontierEntry {
  core::RuntimeList path;       // node, rel, node, ...; only when a path variable is named
  std::vector<EdgeKey> edges;   // only when more than one hop is possible
  NodeId node;
  Row row;
};

using NodeIdSet = std::unordered_set<NodeId>;

std::uint8_t read_direction(cypher::Direction d) {
  switch (d) {
    case cypher::Direction::kOutgoing: return read::kExpandOut;
    case cypher::Direction::kIncoming: return read::kExpandIn;
    case cypher::Direction::kBoth: return read::kExpandBoth;
  }
  return read::kExpandBoth;
}

bool has_all_labels(const core::NodeValue& node, const std::vector<std::string>& labels) {
  return std::ranges::all_of(labels, [&](const std::string& l) { return std::ranges::binary_search(node.labels_, l); });
}

core::RelValue rel_value(read::EdgeView edge) {
  core::RelValue rel;
  rel.edge_type_ = std::move(edge.edge_type);
  rel.src_ = edge.src;
  rel.dst_ = edge.dst;
  for (auto& [name, value] : edge.properties)
    rel.properties_.emplace(name, core::property_value_to_runtime(std::move(value)));
  return rel;
}

// Everything fixed for the whole call.
struct Setup {
  const plan::Expand& op;
  const read::Snapshot& snapshot;
  std::vector<std::string> edge_types;
  std::uint8_t direction;
  std::uint32_t min;
  std::uint32_t max;
  bool with_properties;
  // The value of every unbound target read so far (absent: no such node), so that a node reached
  // again costs neither a read nor a conversion, and its rows share one payload.
  mutable std::unordered_map<NodeId, std::optional<RuntimeValue>> targets = {};
};

ExecResult<std::vector<read::EdgeView>> fetch_edges_for_types(const Setup& s, const NodeId& node) {
  std::vector<read::EdgeView> out;
  for (const std::string& type : s.edge_types) {
    auto edges = read::expand(s.snapshot, node, type, s.direction, s.with_properties);
    if (!edges) return std::unexpected(ExecError::from_deadline_checked_read(std::move(edges).error()));
    if (s.edge_types.size() == 1) return std::move(*edges);
    std::ranges::move(*edges, std::back_inserter(out));
  }
  return out;
}

ExecResult<read::NodeAnswer> read_node(const Setup& s, const NodeId& id, bool by_first_label) {
  auto answer = by_first_label ? s.snapshot.lookup_node(s.op.target_labels_.front(), id)
                               : s.snapshot.lookup_node_by_id(id);
  if (!answer) return std::unexpected(ExecError::from_deadline_checked_read(std::move(answer).error()));
  return std::move(*answer);
}

// The node reached by one edge, or none when the edge is skipped; `emittable` tells whether the
// label condition passed.
struct Target {
  std::optional<RuntimeValue> node;  // the value recorded on the path / bound to the target
  bool emittable = true;
};

ExecResult<std::optional<Target>> target_of(const Setup& s, const NodeId& neighbour, const RuntimeValue* bound_value,
                                            bool want_path) {
  const plan::Expand& op = s.op;
  if (op.target_bound_) {
    Target t;
    if (!want_path) return t;
    if (bound_value && bound_value->node_if() && bound_value->node_if()->id_ == neighbour) {
      t.node = *bound_value;
      return t;
    }
    KORVEL_ASSIGN_OR_RETURN(read::NodeAnswer answer, read_node(s, neighbour, false));
    if (!answer) return std::nullopt;
    t.node = RuntimeValue::node(node_value_from_view(std::move(*answer)));
    return t;
  }
  auto cached = s.targets.find(neighbour);
  if (cached == s.targets.end()) {
    const bool by_label = !op.target_labels_.empty() && s.max <= 1;
    KORVEL_ASSIGN_OR_RETURN(read::NodeAnswer answer, read_node(s, neighbour, by_label));
    std::optional<RuntimeValue> value;
    if (answer) value = RuntimeValue::node(node_value_from_view(std::move(*answer)));
    cached = s.targets.emplace(neighbour, std::move(value)).first;
  }
  if (!cached->second) return std::nullopt;
  Target t;
  if (!has_all_labels(*cached->second->node_if(), op.target_labels_)) {
    if (s.max <= 1) return std::nullopt;
    t.emittable = false;
  }
  t.node = *cached->second;
  return t;
}

void bind_optional(Row& row, const std::optional<std::string>& name, RuntimeValue value) {
  if (name) row.insert_or_assign(*name, std::move(value));
}

// The rows of one input row, appended to `out`.
ExecResult<void> expand_one(const Setup& s, Row input, RowList& out) {
  const plan::Expand& op = s.op;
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
  const bool track_edges = s.max > 1;
  const std::size_t first_out = out.size();
  bool emitted = false;

  if (s.min == 0) {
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
  const bool use_visited = shortest && s.min < 2;
  NodeIdSet visited;
  if (use_visited) visited.insert(source_id);

  std::vector<FrontierEntry> frontier;
  frontier.push_back(FrontierEntry{want_path ? core::RuntimeList{source_value} : core::RuntimeList{}, {}, source_id,
                                   input});
  for (std::uint32_t h = 1; h <= s.max && !frontier.empty(); ++h) {
    if (shortest && emitted) break;
    std::vector<std::vector<read::EdgeView>> fetched;
    fetched.reserve(frontier.size());
    std::vector<NodeId> neighbours;
    NodeIdSet seen;
    auto neighbour_of = [&](const read::EdgeView& e, const NodeId& at) {
      if (s.direction == read::kExpandOut) return e.dst;
      if (s.direction == read::kExpandIn) return e.src;
      return e.src == at ? e.dst : e.src;
    };
    for (const FrontierEntry& entry : frontier) {
      KORVEL_ASSIGN_OR_RETURN(auto edges, fetch_edges_for_types(s, entry.node));
      if (!op.target_bound_) {
        for (const read::EdgeView& e : edges) {
          NodeId n = neighbour_of(e, entry.node);
          if (!s.targets.contains(n) && seen.insert(n).second) neighbours.push_back(n);
        }
      }
      fetched.push_back(std::move(edges));
    }
    // One batched read for the level's new targets. A single hop reads targets by their first label,
    // so its answers are the targets themselves; a longer range reads every node on the way by id, and
    // the batch only warms the snapshot's memo and node cache for the nodes that carry the label.
    if (!op.target_bound_ && !op.target_labels_.empty() && !neighbours.empty()) {
      auto warmed = s.snapshot.batch_lookup_nodes(op.target_labels_.front(), neighbours);
      if (!warmed) return std::unexpected(ExecError::from_deadline_checked_read(std::move(warmed).error()));
      if (s.max <= 1) {
        for (std::size_t k = 0; k < neighbours.size(); ++k) {
          std::optional<RuntimeValue> value;
          if ((*warmed)[k]) value = RuntimeValue::node(node_value_from_view(std::move(*(*warmed)[k])));
          s.targets.emplace(neighbours[k], std::move(value));
        }
      }
    }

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
        const NodeId neighbour = neighbour_of(edge, entry.node);
        if (use_visited && visited.contains(neighbour)) continue;
        if (op.shortest_ == 1 && !level.insert(neighbour).second) continue;
        EdgeKey key;
        if (track_edges) {
          key = EdgeKey{edge.edge_type, edge.src, edge.dst};
          if (std::ranges::find(entry.edges, key) != entry.edges.end()) continue;
        }
        KORVEL_ASSIGN_OR_RETURN(std::optional<Target> target,
                                target_of(s, neighbour, bound_value ? &*bound_value : nullptr, want_path));
        if (!target) continue;
        const bool emit = h >= std::max<std::uint32_t>(s.min, 1) && target->emittable &&
                          (!bound_id || neighbour == *bound_id);
        if (last_hop && !emit) continue;
        RuntimeValue rel;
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
        if (!op.target_bound_ && target->node) row.insert_or_assign(op.target_, std::move(*target->node));
        if (emit) {
          if (last_hop) {
            if (want_path) row.insert_or_assign(*op.path_variable_, RuntimeValue::path(std::move(path)));
            out.push_back(std::move(row));
          } else {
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
  if (max < min) {
    return std::unexpected(
        ExecError::runtime(fmt::format("variable-length range resolves to *{}..{} (max < min)", min, max)));
  }
  return HopRange{min, max};
}

ExecResult<RowList> expand_rows(RowList rows, const plan::Expand& op, const read::Snapshot& snapshot,
                                const Params& params, const std::set<std::string>& referenced,
                                std::optional<std::uint64_t> output_limit) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<HopRange> range, resolve_var_length_range(op.var_length_, params));
  Setup s{op, snapshot, {}, read_direction(op.direction_), 1, 1, false};
  s.edge_types = op.edge_types_ ? *op.edge_types_ : read::edge_types(snapshot);
  if (range) {
    s.min = range->min;
    s.max = range->max == cypher::kUnboundedLength ? kOpenRangeDepth : range->max;
  }
  // A referenced path hands its relationships out too (relationships(p), nodes and rels of p).
  s.with_properties = (op.edge_variable_ && referenced.contains(*op.edge_variable_)) ||
                      (op.path_variable_ && referenced.contains(*op.path_variable_));
  RowList out;
  for (Row& row : rows) {
    KORVEL_TRY(check_deadline());
    if (auto cap = current_row_cap(); cap && out.size() > *cap) {
      return std::unexpected(ExecError::row_cap_exceeded(*cap));
    }
    if (output_limit && out.size() >= *output_limit) break;
    KORVEL_TRY(expand_one(s, std::move(row), out));
  }
  return out;
}

}  // namespace korvel::exec
