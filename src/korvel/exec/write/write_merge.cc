// MERGE for one row: the matches of its pattern in the query's staged view, each bound and given
// the ON MATCH items, or, when nothing matches, the whole pattern created through CREATE and given
// the ON CREATE items. A relationship pattern is matched by reading the edges of the head nodes
// found and checking each partner by a point lookup, never by scanning the tail's label.
#include <map>

#include <fmt/format.h>

#include "korvel/exec/rows/walker_operators.h"
#include "korvel/exec/write/write_internal.h"
#include "korvel/read/expansion.h"

namespace korvel::exec {
namespace {

// Matches a MERGE pattern for one input row and falls back to creating it. execute_merge sorts the
// pattern into nodes by variable and relationships in order; a lone labelled node goes straight to
// find_existing, while a pattern with relationships goes through match_chain. That function starts
// from the head nodes and lets extend_row lengthen the partial rows by one relationship at a time.
// The CREATE and SET steps run only after matching has finished, so they cannot change what this
// row matches.
constexpr std::string_view kRelIdRefusal = "_id is not valid on a relationship MERGE";

ExecResult<core::Row> apply_items(const std::vector<plan::SetItem>& items, core::Row row, WriteRun& run) {
  if (items.empty()) return row;
  return execute_set(items, std::move(row), run);
}

// Null both for an unbound name and for a name bound to something other than a node. The pointer
// refers into `row`, which must outlive it unchanged.
const core::NodeValue* bound_node(const core::Row& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : it->second.node_if();
}

// The spread is stored first and the written entries go over it: a spread giving w = 1 with an
// entry w = 2 yields 2. `_id` is refused from either source, so `ignored` is never used.
ExecResult<core::PropertyMap> eval_rel_properties(const plan::CreateRelationship& rel, const core::Row& row,
                                                  const Params& params) {
  core::PropertyMap stored;
  std::optional<core::NodeId> ignored;
  if (rel.properties_.parameter_) {
    KORVEL_TRY(eval_properties_spread(*rel.properties_.parameter_, row, params, stored, ignored, kRelIdRefusal));
  }
  for (const auto& [key, expr] : rel.properties_.entries_) {
    if (key == "_id") return std::unexpected(ExecError::runtime(std::string(kRelIdRefusal)));
    KORVEL_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate(expr, row, params));
    KORVEL_ASSIGN_OR_RETURN(core::PropertyValue converted, check_storable_property_value(value, expr, key));
    stored.insert_or_assign(key, std::move(converted));
  }
  return stored;
}

// The rows `r` extends to along one relationship: one per edge from its head whose partner is the
// tail (the bound node, or a node the tail pattern matches) and whose properties match.
ExecResult<RowList> extend_row(const plan::CreateRelationship& rel, const plan::CreateNode* tail_pattern,
                               const core::NodeValue* tail_bound, const core::Row& r, const read::Snapshot& snapshot,
                               WriteRun& run) {
  // Evaluated for each partial row, so the expressions can use nodes and relationships bound
  // earlier in the chain. A value that cannot be stored fails here even when the head has no
  // edges.
  KORVEL_ASSIGN_OR_RETURN(core::PropertyMap rel_properties, eval_rel_properties(rel, r, run.params()));
  std::optional<PatternProperties> tail_properties;
  if (tail_pattern != nullptr) {
    KORVEL_ASSIGN_OR_RETURN(tail_properties, eval_node_pattern(*tail_pattern, r, run.params()));
  }
  RowList out;
  const core::NodeValue* head = bound_node(r, rel.left_);
  // No head node means no match, which can lead execute_merge to create the pattern.
  if (head == nullptr) return out;
  if (rel.direction_ == cypher::Direction::kBoth) {
    return std::unexpected(ExecError::runtime("MERGE relationship must be directed"));
  }
  const bool outgoing = rel.direction_ == cypher::Direction::kOutgoing;
  auto edges = outgoing ? read::out_edges(snapshot, rel.edge_type_, head->id_)
                        : read::in_edges(snapshot, rel.edge_type_, head->id_);
  if (!edges) return std::unexpected(ExecError::from_deadline_checked_read(std::move(edges).error()));
  for (const read::EdgeView& edge : *edges) {
    // The partner is the far end of the edge: for an edge from A to B, head A with an outgoing
    // pattern gives B, and head B with an incoming one gives A.
    const core::NodeId& partner = outgoing ? edge.dst : edge.src;
    core::NodeValue tail_value;
    if (tail_bound != nullptr) {
      // A bound tail is compared by id alone, and its value is taken from the input row rather
      // than read again.
      if (partner != tail_bound->id_) continue;
      tail_value = *tail_bound;
    } else {
      // The lookup goes by the first label only; node_matches then checks the remaining labels,
      // the `_id` and the properties.
      auto answer = snapshot.lookup_node(tail_pattern->labels_.front(), partner);
      if (!answer) return std::unexpected(ExecError::from_deadline_checked_read(std::move(answer).error()));
      if (!*answer || !node_matches(*tail_pattern, *tail_properties, **answer)) continue;
      tail_value = to_node_value(**answer);
    }
    // Extra properties on the edge do no harm: a pattern with w = 1 matches an edge holding w = 1
    // and z = 2.
    if (!properties_match(rel_properties, edge.properties)) continue;
    core::Row extended = r;
    // Binding the tail under its name lets the next relationship of the chain find it as its head.
    extended.insert_or_assign(rel.right_, core::RuntimeValue::node(std::move(tail_value)));
    if (rel.variable_) {
      extended.insert_or_assign(*rel.variable_,
                                core::RuntimeValue::rel(rel_value_of(edge.edge_type, edge.src, edge.dst, edge.properties)));
    }
    out.push_back(std::move(extended));
  }
  return out;
}

// `rels` must not be empty, since the first relationship names the head. A name defined in the
// pattern takes precedence over one bound in the row.
ExecResult<RowList> match_chain(const std::map<std::string, const plan::CreateNode*>& nodes,
                                const std::vector<const plan::CreateRelationship*>& rels, const core::Row& row,
                                WriteRun& run) {
  RowList rows;
  const std::string& head = rels.front()->left_;
  if (auto it = nodes.find(head); it != nodes.end()) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<core::NodeValue> heads, find_existing(*it->second, row, run));
    for (core::NodeValue& node : heads) {
      core::Row bound = row;
      bound.insert_or_assign(head, core::RuntimeValue::node(std::move(node)));
      rows.push_back(std::move(bound));
    }
  } else if (bound_node(row, head) != nullptr) {
    rows.push_back(row);
  } else {
    return std::unexpected(ExecError::runtime(fmt::format("MERGE head `{}` not found in pattern or outer scope", head)));
  }
  // Taken anew for each input row, so a row sees what earlier rows staged: of two identical rows,
  // the first may create the pattern and the second then match it. One snapshot serves the whole
  // chain.
  const std::unique_ptr<read::Snapshot> snapshot = run.staged_snapshot();
  for (const plan::CreateRelationship* rel : rels) {
    const plan::CreateNode* tail_pattern = nullptr;
    const core::NodeValue* tail_bound = nullptr;
    // Exactly one of the two tail pointers is set when extend_row is called, and it relies on that
    // to choose between comparing ids and looking the node up.
    if (auto it = nodes.find(rel->right_); it != nodes.end()) {
      tail_pattern = it->second;
    } else if ((tail_bound = bound_node(row, rel->right_)) == nullptr) {
      return std::unexpected(
          ExecError::runtime(fmt::format("MERGE tail `{}` not found in pattern or outer scope", rel->right_)));
    }
    RowList next;
    // Matches multiply along the chain: two heads with three matching edges each give six rows.
    for (const core::Row& r : rows) {
      KORVEL_ASSIGN_OR_RETURN(RowList extended, extend_row(*rel, tail_pattern, tail_bound, r, *snapshot, run));
      for (core::Row& e : extended) next.push_back(std::move(e));
    }
    rows = std::move(next);
  }
  return rows;
}

}  // namespace

ExecResult<RowList> execute_merge(const plan::Merge& op, const core::Row& row, WriteRun& run) {
  std::map<std::string, const plan::CreateNode*> nodes;
  std::vector<const plan::CreateRelationship*> rels;
  for (const plan::CreateElement& element : op.elements_) {
    if (const auto* node = std::get_if<plan::CreateNode>(&element)) {
      nodes.insert_or_assign(node->variable_, node);
    } else {
      rels.push_back(&std::get<plan::CreateRelationship>(element));
    }
  }
  RowList matches;
  if (!rels.empty()) {
    KORVEL_ASSIGN_OR_RETURN(matches, match_chain(nodes, rels, row, run));
  } else if (nodes.size() == 1 && !nodes.begin()->second->labels_.empty()) {
    const plan::CreateNode& node = *nodes.begin()->second;
    KORVEL_ASSIGN_OR_RETURN(std::vector<core::NodeValue> found, find_existing(node, row, run));
    for (core::NodeValue& match : found) {
      core::Row bound = row;
      bound.insert_or_assign(node.variable_, core::RuntimeValue::node(std::move(match)));
      matches.push_back(std::move(bound));
    }
  } else {
    return std::unexpected(ExecError::runtime("MERGE pattern must contain at least one node"));
  }
  RowList out;
  if (matches.empty()) {
    // Matching is all or nothing. When the head exists but no edge fits, the partial rows are
    // dropped and CREATE receives the original row with every element of the pattern.
    KORVEL_ASSIGN_OR_RETURN(core::Row created, execute_create(op.elements_, row, run));
    KORVEL_ASSIGN_OR_RETURN(core::Row done, apply_items(op.on_create_, std::move(created), run));
    out.push_back(std::move(done));
    return out;
  }
  // The matches are already complete rows, so an item applied to one cannot add or remove another.
  // If an item fails, the writes staged for earlier matches remain for the caller to undo.
  for (core::Row& match : matches) {
    KORVEL_ASSIGN_OR_RETURN(core::Row done, apply_items(op.on_match_, std::move(match), run));
    out.push_back(std::move(done));
  }
  return out;
}

}  // namespace korvel::exec
