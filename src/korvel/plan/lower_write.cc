// Lowering of the writing clauses: CREATE, SET, REMOVE, DELETE and FOREACH each wrap the plan so
// far in one write operator; MERGE has its own file.
#include <fmt/format.h>

#include "korvel/plan/lower_internal.h"

namespace korvel::plan {

using cypher::Clause;

namespace {

// Returns an error on every call. Callers wrap it in KORVEL_TRY, which passes the error on even
// where the calling function has a different result type, such as the std::string of
// `lower_create_node`.
LowerResult<void> double_binding(const std::string& name, Span span) {
  return lower_error(LowerErrorKind::kDoubleBinding, fmt::format("binding `{}` is already in scope", name), span);
}

LowerResult<void> binding_not_found(const std::string& name, Span span) {
  return lower_error(LowerErrorKind::kBindingNotFound, fmt::format("binding `{}` is not in scope", name), span);
}

// For variables that a clause names directly, such as the n in `SET n:Label`. Variables inside
// expressions go through `check_bindings_in_scope` instead.
LowerResult<void> require_bound(const cypher::Ident& variable, const BindingScope& scope) {
  if (scope.contains(variable.name)) return {};
  return binding_not_found(variable.name, variable.span);
}

// Fills one of two fields: a literal map goes to `entries_` in written order, and a parameter
// standing for the whole map goes to `parameter_`. Without properties both stay unset. Values are
// cloned because the plan must own its expressions while the statement stays const.
CreateProperties lower_pattern_properties(const cypher::PatternProperties& properties) {
  CreateProperties out;
  if (const auto* map = std::get_if<cypher::PropertiesMap>(&properties)) {
    for (const Expr::MapEntry& entry : map->entries) out.entries_.emplace_back(entry.key.name, clone_expr(*entry.value));
  } else if (const auto* param = std::get_if<cypher::PropertiesParam>(&properties)) {
    out.parameter_ = Expr(Expr::Parameter{param->name}, param->span);
  }
  return out;
}

// Asks which form was written, not how many entries it has, so a map with no entries counts as
// having properties.
bool has_properties(const cypher::PatternProperties& properties) {
  return !std::holds_alternative<cypher::NoProperties>(properties);
}

// Order and repeated labels are kept as written.
std::vector<std::string> label_names(const std::vector<cypher::Ident>& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const cypher::Ident& label : labels) out.push_back(label.name);
  return out;
}

// The target of `n.key` in SET and REMOVE: a bound variable.
LowerResult<std::string> property_target(const cypher::PropertyRef& target, Span item_span, const BindingScope& scope) {
  // In `a.b.c` the base is itself a property access, not a variable, so it is refused here; `a.c`
  // passes if a is bound.
  const auto* variable = std::get_if<Expr::Variable>(&target.base.node);
  if (variable == nullptr) {
    return std::unexpected(LowerError{LowerErrorKind::kUnsupportedFeature,
                                      "SET target must be a direct binding property (e.g. `a.prop = ...`)",
                                      item_span});
  }
  KORVEL_TRY(require_bound(variable->identifier, scope));
  return variable->identifier.name;
}

}  // namespace

// Returns the name under which the relationships of the pattern can refer to this node, and adds a
// CreateNode only if the node is new. A new name is bound at once, so in `CREATE (a:X),
// (a)-[:R]->(b:Y)` the second a is a reference to the first and one node is created for it.
// `clause` is used just for the error texts.
LowerResult<std::string> Lowerer::lower_create_node(const cypher::NodePattern& node, BindingScope& scope,
                                                    std::vector<CreateElement>& elements, std::string_view clause) {
  if (node.variable && scope.contains(node.variable->name)) {
    // A reference to a node bound earlier. Labels or properties written on it would otherwise be
    // silently dropped: the clause would look as if it changed the node and not do it.
    if (!node.labels.empty() || has_properties(node.properties)) {
      return std::unexpected(LowerError{
          LowerErrorKind::kInvalidPattern,
          fmt::format("{} cannot add labels or properties to the already bound node `{}`; use SET", clause,
                      node.variable->name),
          node.span});
    }
    return node.variable->name;
  }
  std::string name;
  if (node.variable) {
    name = node.variable->name;
    // `insert` reports true for a name that was already bound, hence the error on true.
    if (scope.insert(name)) KORVEL_TRY(double_binding(name, node.variable->span));
  } else {
    // A node without a variable still needs a name, since the CreateRelationship elements identify
    // their end nodes by name.
    name = fresh_anon_name(scope);
    if (scope.insert(name)) KORVEL_TRY(double_binding(name, node.span));
  }
  // Applies to new nodes only; a reference to a bound node has returned above, so `(a)` is fine
  // when a already exists.
  if (node.labels.empty()) {
    return std::unexpected(
        LowerError{LowerErrorKind::kInvalidPattern, fmt::format("{} node must carry at least one label", clause),
                   node.span});
  }
  elements.push_back(CreateNode{name, label_names(node.labels), lower_pattern_properties(node.properties)});
  return name;
}

// Walks the chain with `left` as the node reached so far. For `(a:A)-[:R]->(b:B)<-[:S]-(c:C)` the
// elements are a, b, R(a, b), c, S(b, c): both end nodes come before the relationship that names
// them, and that order must hold if the elements are applied in sequence.
LowerResult<void> Lowerer::lower_create_part(const cypher::PatternElement& part, BindingScope& scope,
                                             std::vector<CreateElement>& elements, std::string_view clause) {
  KORVEL_ASSIGN_OR_RETURN(std::string left, lower_create_node(part.start, scope, elements, clause));
  for (const cypher::PatternStep& step : part.steps) {
    KORVEL_ASSIGN_OR_RETURN(std::string right, lower_create_node(step.node, scope, elements, clause));
    const cypher::RelPattern& rel = step.relationship;
    // Unlike a node, a relationship variable cannot refer back to something bound earlier, so a
    // known name is an error. It is entered as a relationship so that the scope can tell it from
    // other bindings.
    if (rel.variable && scope.insert_relationship(rel.variable->name)) {
      KORVEL_TRY(double_binding(rel.variable->name, rel.variable->span));
    }
    // A stored relationship has one type, so both `-[r]->` and `-[:A|B]->` are refused.
    if (rel.types.size() != 1) {
      return lower_error(LowerErrorKind::kInvalidPattern,
                         fmt::format("{} relationship must have exactly one type", clause), rel.span);
    }
    if (rel.direction == cypher::Direction::kBoth) {
      return lower_error(LowerErrorKind::kInvalidPattern,
                         fmt::format("{} relationship must be directed (use `->` or `<-`)", clause), rel.span);
    }
    if (rel.length) {
      return lower_error(LowerErrorKind::kInvalidPattern,
                         fmt::format("{} does not accept variable-length patterns", clause), rel.span);
    }
    std::optional<std::string> variable;
    if (rel.variable) variable = rel.variable->name;
    // `left` and `right` follow the written order even for `<-`; the direction is stored next to
    // them and says which one is the source. Whoever reads this element must look at both.
    elements.push_back(CreateRelationship{rel.types.front().name, left, right, lower_pattern_properties(rel.properties),
                                          std::move(variable), rel.direction});
    // The node on the right starts the next step. It can be moved because the element above has
    // taken its own copy of the name.
    left = std::move(right);
  }
  return {};
}

// Collects the elements of all comma-separated patterns into one Create operator. They share
// `scope`, so a later pattern can use nodes from an earlier one but not the other way round.
LowerResult<LogicalPlan> Lowerer::lower_create(const cypher::CreateClause& create, LogicalPlan input,
                                               BindingScope& scope) {
  std::vector<CreateElement> elements;
  for (const cypher::PathPattern& part : create.patterns) {
    if (part.variable) {
      return lower_error(LowerErrorKind::kUnsupportedFeature, "path bindings inside CREATE are not yet supported",
                         part.span);
    }
    KORVEL_TRY(lower_create_part(part.element, scope, elements, "CREATE"));
  }
  return LogicalPlan(Create{std::move(elements), std::move(input)});
}

// Checks that the target is bound and then that the variables in the value are, before it clones
// anything. Nothing is added to the scope, as SET introduces no names.
LowerResult<SetItem> Lowerer::lower_set_item(const cypher::SetItem& item, const BindingScope& scope) {
  return std::visit(
      [&](const auto& i) -> LowerResult<SetItem> {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, cypher::SetItem::Property>) {
          KORVEL_ASSIGN_OR_RETURN(std::string variable, property_target(i.target, item.span, scope));
          KORVEL_TRY(check_bindings_in_scope(i.value, scope));
          return SetProperty{std::move(variable), i.target.key.name, clone_expr(i.value)};
        } else if constexpr (std::is_same_v<T, cypher::SetItem::ReplaceProperties>) {
          KORVEL_TRY(require_bound(i.variable, scope));
          KORVEL_TRY(check_bindings_in_scope(i.value, scope));
          return ReplaceProperties{i.variable.name, clone_expr(i.value)};
        } else if constexpr (std::is_same_v<T, cypher::SetItem::MergeProperties>) {
          KORVEL_TRY(require_bound(i.variable, scope));
          KORVEL_TRY(check_bindings_in_scope(i.value, scope));
          return MergeProperties{i.variable.name, clone_expr(i.value)};
        } else {
          // The last branch takes whatever the tests above left over and reads `labels`, so a new
          // kind of SET item without that field fails to compile here instead of being lowered
          // wrongly.
          KORVEL_TRY(require_bound(i.variable, scope));
          return AddLabels{i.variable.name, label_names(i.labels)};
        }
      },
      item.item);
}

// All items of the clause go into a single Set operator in written order, and one bad item fails
// the whole clause.
LowerResult<LogicalPlan> Lowerer::lower_set(const cypher::SetClause& set, LogicalPlan input, BindingScope& scope) {
  std::vector<SetItem> items;
  for (const cypher::SetItem& item : set.items) {
    KORVEL_ASSIGN_OR_RETURN(SetItem lowered, lower_set_item(item, scope));
    items.push_back(std::move(lowered));
  }
  return LogicalPlan(Set{std::move(items), std::move(input)});
}

// A label removal names its variable directly, while a property removal shares the target rule of
// SET through `property_target`.
LowerResult<LogicalPlan> Lowerer::lower_remove(const cypher::RemoveClause& remove, LogicalPlan input,
                                               BindingScope& scope) {
  std::vector<RemoveItem> items;
  for (const cypher::RemoveItem& item : remove.items) {
    if (const auto* labels = std::get_if<cypher::RemoveItem::Labels>(&item.item)) {
      KORVEL_TRY(require_bound(labels->variable, scope));
      items.push_back(RemoveLabels{labels->variable.name, label_names(labels->labels)});
    } else {
      // The items are treated as labels or property and nothing else; std::get throws if a third
      // kind is ever added without a branch.
      const auto& property = std::get<cypher::RemoveItem::Property>(item.item);
      KORVEL_ASSIGN_OR_RETURN(std::string variable, property_target(property.target, item.span, scope));
      items.push_back(RemoveProperty{std::move(variable), property.target.key.name});
    }
  }
  return LogicalPlan(Remove{std::move(items), std::move(input)});
}

// Takes expressions, not just variable names, so each is checked against the scope and cloned. The
// deleted names stay bound for the clauses that follow.
LowerResult<LogicalPlan> Lowerer::lower_delete(const cypher::DeleteClause& del, LogicalPlan input,
                                               BindingScope& scope) {
  std::vector<Expr> expressions;
  for (const Expr& e : del.exprs) {
    KORVEL_TRY(check_bindings_in_scope(e, scope));
    expressions.push_back(clone_expr(e));
  }
  return LogicalPlan(Delete{std::move(expressions), std::move(input), del.detach});
}

// Lowers the body into a separate plan that starts from an Argument and hangs beside the input in
// the Foreach operator. The body works on a copy of the scope, so the outer one keeps its names
// unchanged, and a nested FOREACH comes back here through `lower_write_clause`.
LowerResult<LogicalPlan> Lowerer::lower_foreach(const cypher::ForeachClause& foreach, LogicalPlan input,
                                                BindingScope& scope) {
  // Checked against the outer scope, before the loop variable exists, so the list cannot refer to
  // the variable it feeds.
  KORVEL_TRY(check_bindings_in_scope(foreach.list, scope));
  Argument argument;
  // Hands the body all the outer names plus the loop variable, the same names that `body_scope`
  // lets it use.
  argument.variables_.assign(scope.names_.begin(), scope.names_.end());
  argument.variables_.push_back(foreach.variable.name);
  // The body sees the outer names and the loop variable; nothing it binds reaches the clauses
  // after the FOREACH, since its rows never leave it.
  BindingScope body_scope = scope;
  body_scope.insert(foreach.variable.name);
  // Having a plan from the start lets SET, REMOVE or DELETE come first in the body, as
  // `lower_write_clause` refuses them without one. With an empty body this Argument is the whole
  // body plan.
  std::optional<LogicalPlan> body = LogicalPlan(std::move(argument));
  for (const Clause& clause : foreach.body) {
    // Must run before the dispatch: `lower_write_clause` takes any clause it does not recognize
    // for a MERGE.
    const bool allowed = clause.is<Clause::Create>() || clause.is<Clause::Merge>() || clause.is<Clause::Set>() ||
                         clause.is<Clause::Remove>() || clause.is<Clause::Delete>() || clause.is<Clause::Foreach>();
    if (!allowed) {
      return lower_error(LowerErrorKind::kUnsupportedFeature,
                         "FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH",
                         clause.span);
    }
    KORVEL_ASSIGN_OR_RETURN(LogicalPlan next, lower_write_clause(clause, std::move(body), body_scope));
    body = std::move(next);
  }
  // The one thing carried back from the copy. Without it the outer scope would resume from its old
  // count and could number things the body has already numbered.
  scope.anon_counter_ = body_scope.anon_counter_;
  return LogicalPlan(Foreach{foreach.variable.name, clone_expr(foreach.list), std::move(input), std::move(*body)});
}

// Entry for the writing clauses, both from the main clause loop and from FOREACH bodies. Callers
// must have filtered out reading and schema clauses.
LowerResult<LogicalPlan> Lowerer::lower_write_clause(const Clause& clause, std::optional<LogicalPlan> plan,
                                                     BindingScope& scope) {
  // These three act on something already bound, so they cannot open a query. CREATE, MERGE and
  // FOREACH can, and then get an Empty as their input below.
  const bool needs_input = clause.is<Clause::Set>() || clause.is<Clause::Remove>() || clause.is<Clause::Delete>();
  if (needs_input && !plan) {
    return lower_error(LowerErrorKind::kInvalidPattern, "this clause requires a preceding MATCH/WITH/UNWIND",
                       clause.span);
  }
  LogicalPlan input = plan ? std::move(*plan) : LogicalPlan(Empty{});
  if (const auto* create = std::get_if<Clause::Create>(&clause.node)) return lower_create(*create, std::move(input), scope);
  if (const auto* set = std::get_if<Clause::Set>(&clause.node)) return lower_set(*set, std::move(input), scope);
  if (const auto* remove = std::get_if<Clause::Remove>(&clause.node)) return lower_remove(*remove, std::move(input), scope);
  if (const auto* del = std::get_if<Clause::Delete>(&clause.node)) return lower_delete(*del, std::move(input), scope);
  if (const auto* foreach = std::get_if<Clause::Foreach>(&clause.node)) {
    return lower_foreach(*foreach, std::move(input), scope);
  }
  // Everything else has been handled, so this must be a MERGE; std::get throws
  // std::bad_variant_access for any other clause. A new writing clause needs its own test above
  // and, to work inside FOREACH, a place in the list of allowed clauses there.
  return lower_merge(std::get<Clause::Merge>(clause.node), std::move(input), scope);
}

}  // namespace korvel::plan
