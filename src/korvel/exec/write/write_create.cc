// CREATE for one row: each pattern element in order, new nodes checked against the schema's
// constraints and staged, relationships staged between nodes the row binds.
#include <fmt/format.h>

#include "korvel/exec/rows/walker_operators.h"
#include "korvel/exec/write/write_internal.h"

namespace korvel::exec {
namespace {

// Shared by the two ways an _id can reach a relationship: a parameter map and a written-out entry.
constexpr std::string_view kRelIdRefusal = "_id is not valid on a relationship CREATE";

// The constraints a brand-new node must meet: single-property uniqueness for every unique
// property it sets, then composite uniqueness, NOT NULL and vector dimensions.
ExecResult<void> check_new_node(WriteRun& run, const core::NodeId& id, const std::vector<std::string>& labels,
                                core::PropertyMap& properties) {
  const storage::ConstraintScope scope = run.constraint_scope();
  for (const std::string& label : labels) {
    auto def = run.manifest().schema_.labels_.find(label);
    // A label the schema does not define has no unique properties to check, and is not an error
    // here.
    if (def == run.manifest().schema_.labels_.end()) continue;
    for (const core::PropertyDefRepr& prop : def->second.properties_) {
      if (!prop.unique_) continue;
      auto value = properties.find(prop.name_);
      // A unique property the node leaves unset cannot collide; absence is left to the NOT NULL
      // check below.
      if (value == properties.end()) continue;
      KORVEL_ASSIGN_OR_RETURN(auto holder,
                              storage::check_unique_property(scope, label, prop.name_, value->second, std::nullopt));
      // The node is staged only after these checks pass, so a holder found here is treated as a
      // conflict.
      if (holder) {
        return std::unexpected(ExecError::constraint_violation(fmt::format(
            "{}.{} = {} already exists (unique constraint)", label, prop.name_, value->second.debug())));
      }
    }
  }
  if (auto ok = storage::check_composite_unique(scope, labels, properties, id); !ok)
    return std::unexpected(constraint_error(ok.error()));
  if (auto ok = storage::check_not_null(run.manifest(), labels, &properties); !ok)
    return std::unexpected(constraint_error(ok.error()));
  if (auto ok = storage::check_vector_dimension(run.manifest(), labels, properties, std::nullopt); !ok)
    return std::unexpected(constraint_error(ok.error()));
  return {};
}

ExecResult<void> create_node(const plan::CreateNode& node, core::Row& row, WriteRun& run) {
  // A variable the row already binds refers to that node, as a does in MATCH (a) CREATE
  // (a)-[:R]->(b), so nothing is created for it.
  if (row.contains(node.variable_)) return {};
  core::PropertyMap stored;
  std::optional<core::NodeId> explicit_id;
  // The parameter map goes in first, so a written-out entry with the same key replaces its value.
  if (node.properties_.parameter_) {
    KORVEL_TRY(eval_properties_spread(*node.properties_.parameter_, row, run.params(), stored, explicit_id, std::nullopt));
  }
  for (const auto& [key, expr] : node.properties_.entries_) {
    KORVEL_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate(expr, row, run.params()));
    // The _id entry chooses the node's identity and is not stored as a property.
    if (key == "_id") {
      KORVEL_ASSIGN_OR_RETURN(explicit_id, parse_node_id_value(value, expr.span));
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(core::PropertyValue converted, check_storable_property_value(value, expr, key));
    stored.insert_or_assign(key, std::move(converted));
  }
  // Runs once both sources are merged, so a null entry also cancels a value from the parameter
  // map: name 'x' in the map and name: null written out leave no name. It comes before the checks
  // so that they see exactly the properties that will be staged.
  drop_null_properties(stored);
  core::NodeId id;
  if (explicit_id) {
    // The lookup includes this query's own writes, so when two rows create a node with the same
    // _id, the second one fails.
    auto existing = run.staged_node(*explicit_id);
    if (!existing) return std::unexpected(ExecError::from_deadline_checked_read(std::move(existing).error()));
    if (*existing) {
      return std::unexpected(ExecError::constraint_violation(
          fmt::format("CREATE with _id {} conflicts with an existing node", explicit_id->to_string())));
    }
    id = *explicit_id;
  } else {
    // A version 7 UUID starts with a millisecond timestamp, so generated ids sort roughly by
    // creation time.
    id = core::NodeId(base::Uuid::new_v7());
  }
  KORVEL_TRY(check_new_node(run, id, node.labels_, stored));
  // Staged only after the constraint checks, and bound in the row afterwards, so that later
  // elements of the same CREATE can use the node as an endpoint.
  KORVEL_TRY(stage_node_write(run.session(), node.labels_, id, stored));
  row.insert_or_assign(node.variable_, core::RuntimeValue::node(node_value_of(id, node.labels_, stored)));
  return {};
}

// Looks a pattern variable up in the row and returns the id of the node it holds. A bound variable
// that is not a node fails too, including a null left by an OPTIONAL MATCH without a match.
ExecResult<core::NodeId> resolve_endpoint_binding(const core::Row& row, const std::string& name) {
  auto it = row.find(name);
  if (it == row.end()) {
    return std::unexpected(ExecError::runtime(fmt::format("CREATE/MERGE source/target `{}` is not bound", name)));
  }
  const core::NodeValue* node = it->second.node_if();
  if (node == nullptr) {
    return std::unexpected(ExecError::runtime(
        fmt::format("CREATE/MERGE source/target `{}` must be a Node, got {}", name, it->second.type_name())));
  }
  return node->id_;
}

ExecResult<void> create_relationship(const plan::CreateRelationship& rel, core::Row& row, WriteRun& run) {
  KORVEL_ASSIGN_OR_RETURN(core::NodeId left, resolve_endpoint_binding(row, rel.left_));
  KORVEL_ASSIGN_OR_RETURN(core::NodeId right, resolve_endpoint_binding(row, rel.right_));
  // This has to precede the choice of endpoints below, which takes every direction other than
  // outgoing as incoming.
  if (rel.direction_ == cypher::Direction::kBoth) {
    return std::unexpected(ExecError::runtime("CREATE relationship must be directed"));
  }
  // For (a)<-[:R]-(b), left is a and right is b, so the source is b and the target a.
  const core::NodeId src = rel.direction_ == cypher::Direction::kOutgoing ? left : right;
  const core::NodeId dst = rel.direction_ == cypher::Direction::kOutgoing ? right : left;
  // An endpoint deleted earlier in this query would leave the relationship dangling.
  for (const core::NodeId& end : {src, dst}) {
    const storage::MemEntry* staged = run.session().staged_overlay().find(storage::MemKey::node(end));
    // No entry means this query has not written the node; an entry without a payload is a staged
    // delete.
    if (staged != nullptr && staged->op.payload() == nullptr) {
      return std::unexpected(ExecError::runtime(
          fmt::format("CREATE relationship endpoint {} was deleted earlier in this query", end.to_string())));
    }
  }
  core::PropertyMap stored;
  // The spread helper takes a slot for an id, but a relationship has none, so the refusal text is
  // passed along and the slot is never read.
  std::optional<core::NodeId> ignored;
  if (rel.properties_.parameter_) {
    KORVEL_TRY(eval_properties_spread(*rel.properties_.parameter_, row, run.params(), stored, ignored, kRelIdRefusal));
  }
  for (const auto& [key, expr] : rel.properties_.entries_) {
    if (key == "_id") return std::unexpected(ExecError::runtime(std::string(kRelIdRefusal)));
    KORVEL_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate(expr, row, run.params()));
    KORVEL_ASSIGN_OR_RETURN(core::PropertyValue converted, check_storable_property_value(value, expr, key));
    stored.insert_or_assign(key, std::move(converted));
  }
  drop_null_properties(stored);
  KORVEL_TRY(stage_edge_write(run.session(), rel.edge_type_, src, dst, stored));
  // A relationship without a variable is staged all the same; it just leaves no binding in the
  // row.
  if (rel.variable_) {
    row.insert_or_assign(*rel.variable_, core::RuntimeValue::rel(rel_value_of(rel.edge_type_, src, dst, stored)));
  }
  return {};
}

}  // namespace

// Elements run in order over one growing row, so a node must come before the relationships that
// name it. The first failure ends the row and is returned in its place.
ExecResult<core::Row> execute_create(const std::vector<plan::CreateElement>& elements, core::Row row, WriteRun& run) {
  for (const plan::CreateElement& element : elements) {
    if (const auto* node = std::get_if<plan::CreateNode>(&element)) {
      KORVEL_TRY(create_node(*node, row, run));
    } else {
      KORVEL_TRY(create_relationship(std::get<plan::CreateRelationship>(element), row, run));
    }
  }
  return row;
}

}  // namespace korvel::exec
