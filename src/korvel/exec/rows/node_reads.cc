// The operators that read nodes and counts from the snapshot: NodeScan, NodeById,
// NodeByPropertyValue and EdgeTypeCount.
#include <algorithm>
#include <cmath>
#include <utility>

#include "korvel/exec/path_aggregates/any_hop_inputs.h"
#include "korvel/exec/path_aggregates/label_scan_tests.h"
#include "korvel/exec/property_lookup_adapter.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/values/value_equality.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/read/edge_scan.h"
#include "korvel/read/property_predicate.h"
#include "korvel/read/table_rows.h"

namespace korvel::exec {
namespace {

using core::Row;
using core::RuntimeValue;

read::PredicateOp predicate_op(plan::PredicateKind kind) {
  switch (kind) {
    case plan::PredicateKind::kEq: return read::PredicateOp::Eq;
    case plan::PredicateKind::kLt: return read::PredicateOp::Lt;
    case plan::PredicateKind::kLe: return read::PredicateOp::Le;
    case plan::PredicateKind::kGt: return read::PredicateOp::Gt;
    case plan::PredicateKind::kGe: return read::PredicateOp::Ge;
    case plan::PredicateKind::kIsNull: return read::PredicateOp::IsNull;
    case plan::PredicateKind::kIsNotNull: return read::PredicateOp::IsNotNull;
    case plan::PredicateKind::kIn: return read::PredicateOp::In;
  }
  return read::PredicateOp::Eq;
}

// What `n.property = value` keeps: Cypher equality with the stored value; a missing property is null
// and equals nothing.
bool holds_equal(const read::NodeView& view, std::string_view property, const RuntimeValue& value) {
  const auto it = view.properties.find(std::string(property));
  if (it == view.properties.end()) return false;
  return runtime_values_equal(core::property_value_to_runtime(it->second), value);
}

// The nodes of the label whose property is Cypher-equal to `value`, in the order the read returns
// them. The snapshot's lookups compare strictly (an integer never equals a float), so numbers, and
// lists and maps that may hold them, scan the label and compare here; for every other kind strict
// and Cypher equality agree on stored values and the lookups answer, their candidates confirmed all
// the same.
ExecResult<std::vector<read::NodeView>> equal_nodes(const read::Snapshot& snapshot, const plan::NodeByPropertyValue& op,
                                                    const RuntimeValue& value) {
  std::vector<read::NodeView> found;
  if (value.is_null()) return found;
  if (const double* f = value.get_if<double>(); f && std::isnan(*f)) return found;
  const core::RuntimeKind kind = value.kind();
  const bool scan = kind == core::RuntimeKind::Integer || kind == core::RuntimeKind::Float ||
                    kind == core::RuntimeKind::List || kind == core::RuntimeKind::Map;
  if (scan) {
    auto scanned = snapshot.scan_label(op.label_, std::nullopt, {});
    if (!scanned) return std::unexpected(ExecError(std::move(scanned).error()));
    found = std::move(*scanned);
  } else if (op.equality_index_) {
    auto looked = lookup_nodes_by_property(snapshot, op.label_, op.property_, value);
    if (!looked) return std::unexpected(std::move(looked).error());
    found = std::move(*looked);
  } else {
    auto looked = lookup_node_by_property(snapshot, op.label_, op.property_, value);
    if (!looked) return std::unexpected(std::move(looked).error());
    if (*looked) found.push_back(std::move(**looked));
  }
  std::erase_if(found, [&](const read::NodeView& v) { return !holds_equal(v, op.property_, value); });
  if (!op.equality_index_ && found.size() > 1) found.resize(1);
  return found;
}

}  // namespace

std::vector<read::PropertyPredicate> scan_predicates(const std::vector<plan::PropertyPredicate>& predicates) {
  std::vector<read::PropertyPredicate> out;
  out.reserve(predicates.size());
  for (const plan::PropertyPredicate& p : predicates) {
    read::PropertyPredicate q;
    q.property_ = p.property_;
    q.kind_ = predicate_op(p.kind_);
    if (p.kind_ == plan::PredicateKind::kIn) {
      q.literals_ = p.values_;
    } else if (p.value_) {
      q.literals_.push_back(*p.value_);
    }
    out.push_back(std::move(q));
  }
  return out;
}

core::NodeValue node_value_from_view(read::NodeView view) { return node_value_from_view(std::move(view), std::nullopt); }

core::NodeValue node_value_from_view(read::NodeView view, const std::optional<std::vector<std::string>>& projection) {
  core::NodeValue node;
  node.id_ = view.id;
  node.labels_.assign(view.labels.begin(), view.labels.end());
  for (auto& [name, value] : view.properties) {
    if (projection && !std::ranges::binary_search(*projection, name)) continue;
    node.properties_.emplace_hint(node.properties_.end(), name, core::property_value_to_runtime(std::move(value)));
  }
  return node;
}

core::NodeValue node_value_from_shared_view(const read::NodeView& view,
                                            const std::optional<std::vector<std::string>>& projection) {
  core::NodeValue node;
  node.id_ = view.id;
  node.labels_.assign(view.labels.begin(), view.labels.end());
  auto add = [&](const std::string& name, const core::PropertyValue& value) {
    node.properties_.emplace_hint(node.properties_.end(), name, core::property_value_to_runtime(value));
  };
  if (!projection) {
    for (const auto& [name, value] : view.properties) add(name, value);
    return node;
  }
  // A projection names a few properties: each is looked up.
  for (const std::string& name : *projection)
    if (auto it = view.properties.find(name); it != view.properties.end()) add(it->first, it->second);
  return node;
}

namespace {

// Passing nodes of a label at most this share of its nodes are read by id rather than scanned.
constexpr std::size_t kFewShare = 8;

// A scan of whole nodes under property tests: the tests run over the label's coded columns (kept
// between queries), and the few nodes that pass are read whole by id, as a scan reads them, in
// the scan's order (ascending ids). None where the columns cannot tell or many nodes pass.
ExecResult<std::optional<RowList>> scan_few_by_columns(const plan::NodeScan& scan, const read::Snapshot& snapshot) {
  if (!scan.label_ || scan.properties_ || scan.predicates_.empty() || !read::derived_snapshot_key(snapshot) ||
      general_operators_only())
    return std::nullopt;
  std::vector<std::string> properties;
  std::optional<LabelScanTests> tests = label_scan_tests(scan, {}, properties);
  if (!tests) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes, coded_label_columns(snapshot, *scan.label_, properties));
  if (!nodes) return std::nullopt;
  static const Params kNoParams;
  KORVEL_ASSIGN_OR_RETURN(std::vector<bool> kept, passing_label_nodes(*nodes, properties, *tests, scan.alias_, kNoParams));
  std::vector<core::NodeId> ids;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i]) ids.push_back(nodes->ids()[i]);
  if (ids.size() * kFewShare > kept.size()) return std::nullopt;
  auto shared = snapshot.batch_lookup_shared(*scan.label_, ids);
  if (!shared) return std::unexpected(ExecError::from_deadline_checked_read(std::move(shared).error()));
  RowList out;
  out.reserve(ids.size());
  for (const read::SharedNodeAnswer& answer : *shared) {
    if (!*answer) return std::nullopt;  // the columns list a node the lookup does not find: the scan decides
    Row row;
    row.emplace(scan.alias_, RuntimeValue::node(node_value_from_shared_view(**answer, std::nullopt)));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

ExecResult<RowList> scan_nodes(const plan::NodeScan& scan, const read::Snapshot& snapshot,
                               std::optional<std::uint64_t> limit) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<RowList> few, scan_few_by_columns(scan, snapshot));
  if (few) {
    if (limit && few->size() > *limit) few->resize(static_cast<std::size_t>(*limit));
    return std::move(*few);
  }
  const std::vector<read::PropertyPredicate> predicates = scan_predicates(scan.predicates_);
  std::optional<std::string_view> label;
  if (scan.label_) label = *scan.label_;
  auto views = snapshot.scan_label(label, scan.properties_, predicates);
  if (!views) return std::unexpected(ExecError::from_deadline_checked_read(std::move(views).error()));
  const std::size_t count = limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, views->size()))
                                  : views->size();
  RowList out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Row row;
    row.emplace(scan.alias_, RuntimeValue::node(node_value_from_view(std::move((*views)[i]))));
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

core::StorageResult<read::NodeAnswer> lookup_keys_only(const read::Snapshot& snapshot, const std::string& label,
                                                       const core::NodeId& id) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<read::NodeAnswer> answers,
                          snapshot.batch_lookup_nodes(label, std::span(&id, 1), std::vector<std::string>{}, true));
  return std::move(answers.front());
}

}  // namespace

namespace {

// The id `value` names under the test `n._id = value`: the one whose text it is, exactly as ids
// print; none for any other value, which the test finds equal to no node's id text.
std::optional<core::NodeId> id_of_exact_text(const RuntimeValue& value) {
  const auto* text = value.get_if<std::string>();
  if (text == nullptr) return std::nullopt;
  auto id = core::NodeId::parse(*text);
  if (!id || id->to_string() != *text) return std::nullopt;
  return *id;
}

// Whether the lookup's label (every node, without one) has no node: the test the lookup stands for
// runs over a scan of it and meets the value only when the scan gives a row.
ExecResult<bool> no_node_to_test(const read::Snapshot& snapshot, const std::optional<std::string>& label) {
  std::optional<std::string_view> name;
  if (label) name = *label;
  auto any = snapshot.scan_label(name, std::vector<std::string>{}, {});
  if (!any) return std::unexpected(ExecError::from_deadline_checked_read(std::move(any).error()));
  return any->empty();
}

}  // namespace

ExecResult<RowList> nodes_by_id(RowList rows, const plan::NodeById& op, const read::Snapshot& snapshot,
                                const Params& params, NodeByIdDeadline deadline) {
  const bool storage_errors_as_they_are = op.label_ && deadline == NodeByIdDeadline::kTimeoutUnlabelledOnly;
  RowList out;
  StopCheck stop;
  std::optional<bool> nothing_to_test;
  for (Row& row : rows) {
    KORVEL_TRY(stop.tick());
    auto value = evaluate(op.id_, row, params);
    if (!value && op.compares_id_text_) {
      if (!nothing_to_test) {
        KORVEL_ASSIGN_OR_RETURN(nothing_to_test, no_node_to_test(snapshot, op.label_));
      }
      if (*nothing_to_test) continue;
    }
    if (!value) return std::unexpected(ExecError(std::move(value).error()));
    std::optional<core::NodeId> exact;
    if (op.compares_id_text_) {
      exact = id_of_exact_text(*value);
      if (!exact) continue;
    }
    auto id = exact ? ExecResult<core::NodeId>(*exact) : parse_node_id_value(*value, op.id_.span);
    if (!id) return std::unexpected(std::move(id).error());
    // A node none of whose properties is read needs only its labels and version, which a table
    // gives without decoding its properties (the write executor reads whole nodes as ever).
    const bool keys_only = op.label_ && op.properties_ && op.properties_->empty() &&
                           deadline != NodeByIdDeadline::kTimeoutUnlabelledOnly;
    auto found = keys_only ? lookup_keys_only(snapshot, *op.label_, *id)
                 : op.label_ ? snapshot.lookup_node(*op.label_, *id)
                             : snapshot.lookup_node_by_id(*id);
    if (!found && storage_errors_as_they_are) return std::unexpected(ExecError(std::move(found).error()));
    if (!found) return std::unexpected(ExecError::from_deadline_checked_read(std::move(found).error()));
    if (!*found) continue;
    row.insert_or_assign(op.alias_, RuntimeValue::node(node_value_from_view(std::move(**found))));
    out.push_back(std::move(row));
  }
  return out;
}

ExecResult<RowList> nodes_by_property_value(RowList rows, const plan::NodeByPropertyValue& op,
                                            const read::Snapshot& snapshot, const Params& params) {
  RowList out;
  std::optional<bool> label_empty;
  StopCheck stop;
  for (Row& row : rows) {
    KORVEL_TRY(stop.tick());
    auto value = evaluate(op.value_, row, params);
    if (!value) {
      // The lookup stands for a filter over a scan of the label (beside its input rows), which
      // meets the value only when the label has a node.
      {
        if (!label_empty) {
          auto any = snapshot.scan_label(op.label_, std::vector<std::string>{}, {});
          if (!any) return std::unexpected(ExecError::from_deadline_checked_read(std::move(any).error()));
          label_empty = any->empty();
        }
        if (*label_empty) continue;
      }
      return std::unexpected(ExecError(std::move(value).error()));
    }
    auto nodes = equal_nodes(snapshot, op, *value);
    if (!nodes) return std::unexpected(std::move(nodes).error());
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      KORVEL_TRY(stop.tick());
      // The last match takes the input row itself rather than a copy.
      Row bound = i + 1 == nodes->size() ? std::move(row) : row;
      bound.insert_or_assign(op.alias_, RuntimeValue::node(node_value_from_view(std::move((*nodes)[i]))));
      out.push_back(std::move(bound));
    }
  }
  return out;
}

ExecResult<RowList> count_edge_types(const plan::EdgeTypeCount& op, const read::Snapshot& snapshot) {
  // An edge counts only between two live nodes, as the expansion it stands for sees it: an edge may
  // name an id that is no node, or a node deleted without its edges.
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LiveNodes> live, live_nodes(snapshot));
  auto is_live = [&](const core::NodeId& id) { return std::ranges::binary_search(live->ids, id); };
  std::uint64_t total = 0;
  std::size_t step = 0;
  for (const std::string& edge_type : op.edge_types_) {
    auto edges = read::scan_edge_type(snapshot, edge_type);
    if (!edges) return std::unexpected(ExecError::from_deadline_checked_read(std::move(edges).error()));
    for (const read::EdgeView& e : *edges) {
      KORVEL_TRY(check_deadline_every(++step));
      if (is_live(e.src) && is_live(e.dst) && total < plan::kNoLimit) ++total;
    }
  }
  const std::uint64_t int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  Row row;
  row.emplace(op.name_, RuntimeValue::integer(static_cast<std::int64_t>(std::min(total, int_max))));
  return RowList{std::move(row)};
}

}  // namespace korvel::exec
