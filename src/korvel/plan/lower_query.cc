// The lowering entry: UNION parts, the clause driver, UNWIND and the CALL clauses.
#include <algorithm>
#include <fmt/format.h>

#include "korvel/plan/expr_walk_internal.h"
#include "korvel/plan/lower.h"
#include "korvel/plan/lower_internal.h"

namespace korvel::plan {

using cypher::Clause;
using cypher::Statement;

// Builds `prefix` plus a number and retries while `taken` refuses the name. The counter belongs to
// the caller and moves on with each attempt: with prefix `t`, counter 4 and `t4` taken, the result
// is `t5` and the counter ends at 6.
std::string NameGenerator::fresh(std::string_view prefix, std::uint64_t& counter,
                                 const BindingScope* scope) {
  std::string name = fmt::format("{}{}", prefix, counter++);
  while (taken(name, scope)) name = fmt::format("{}{}", prefix, counter++);
  // Recorded before the name is handed out, so the generator keeps a list of what it has made up.
  generated_.insert(name);
  return name;
}

// Differs from `fresh` in what blocks a name: names written in the query and names in the given
// scope do, but `generated_` is not consulted. A name generated for some other scope can therefore
// come back here, so use it where uniqueness within one scope is enough.
std::string NameGenerator::fresh_in_scope(std::string_view prefix, std::uint64_t& counter,
                                          const BindingScope& scope) {
  std::string name = fmt::format("{}{}", prefix, counter++);
  while (user_names_.contains(name) || scope.contains(name)) {
    name = fmt::format("{}{}", prefix, counter++);
  }
  generated_.insert(name);
  return name;
}

// The identifier and the expression around it get the same span, so an error about either one
// points at the same text.
Expr make_variable(const std::string& name, Span span) {
  return Expr(Expr::Variable{cypher::Ident{name, span, false}}, span);
}

// Gives the smallest span covering both arguments, in whichever order they come, including any gap
// between them: {3, 7} and {10, 12} give {3, 12}.
Span join_spans(Span a, Span b) { return {std::min(a.start, b.start), std::max(a.end, b.end)}; }

// The counter restarts at 0 on each call, so uniqueness rests on the name check inside `fresh` and
// not on the number. If `__anon0` and `__anon1` are taken, the loop there steps over both and
// returns `__anon2`.
std::string Lowerer::fresh_anon_name(const BindingScope& scope) {
  std::uint64_t n = 0;
  return names_.fresh("__anon", n, &scope);
}

// Walks the expression looking for a variable the scope does not hold and turns it into an error
// carrying that variable's own span, so the message points at the name and not at the whole
// expression. Callers run this before they clone an expression into an operator.
LowerResult<void> check_bindings_in_scope(const Expr& expr, const BindingScope& scope) {
  const Expr* missing = nullptr;
  walk_expr(expr, ExprChildren::kComprehensionLists, [&](const Expr& e) {
    const auto* v = std::get_if<Expr::Variable>(&e.node);
    // Nodes that are not variables, and variables that are bound, let the walk carry on. `missing`
    // points into `expr`, which outlives the walk, so it can still be read for the message below.
    if (v == nullptr || scope.contains(v->identifier.name)) return true;
    missing = &e;
    return false;
  });
  if (missing == nullptr) return {};
  return lower_error(LowerErrorKind::kBindingNotFound,
                     fmt::format("binding `{}` is not in scope",
                                 missing->as<Expr::Variable>().identifier.name),
                     missing->span);
}

// Keeps the names from `used` that the outer scope binds and makes an Argument leaf of them. With
// used {a, b, x} and an outer scope of {a, x} the leaf lists a, x; the order is sorted because
// `used` is a std::set. No common name gives nullopt, which tells the caller that nothing comes
// from outside.
std::optional<LogicalPlan> Lowerer::argument_for(const std::set<std::string>& used,
                                                 const BindingScope& outer) const {
  Argument argument;
  for (const std::string& name : used) {
    if (outer.contains(name)) argument.variables_.push_back(name);
  }
  if (argument.variables_.empty()) return std::nullopt;
  return LogicalPlan(std::move(argument));
}

namespace {

// Every name written in the statement, and the number of clauses and UNION parts it holds.
class StatementSurvey {
 public:
  // Ends up as the generator's `user_names_`, which is why names are gathered from the whole
  // statement, nested bodies included, and not scope by scope.
  std::set<std::string> names_;
  std::size_t clauses_ = 0;

  // A UNION part costs one on top of its own clauses: `MATCH RETURN UNION MATCH RETURN` counts 2 +
  // 1 + 2 = 5. It also runs for CALL subquery bodies, so their clauses and UNION parts add to the
  // same total.
  void statement(const Statement& s) {
    clauses(s.first.clauses);
    for (const cypher::UnionPart& part : s.unions) {
      ++clauses_;
      clauses(part.query.clauses);
    }
  }

 private:
  void ident(const cypher::Ident& id) { names_.insert(id.name); }
  void expr(const Expr& e) { collect_all_expr_names(e, names_); }
  void opt(const std::optional<Expr>& e) {
    if (e) expr(*e);
  }
  void paths(const std::vector<cypher::PathPattern>& ps) {
    for (const cypher::PathPattern& p : ps) collect_path_names(p, names_);
  }
  // Aliases are gathered as well as the names inside the expressions, since an alias becomes a
  // binding that a generated name must not repeat.
  void projection(const cypher::Projection& p) {
    for (const cypher::ProjectionItem& item : p.items) {
      expr(item.expr);
      if (item.alias) ident(*item.alias);
    }
    for (const cypher::SortItem& s : p.order_by) expr(s.expr);
    opt(p.skip);
    opt(p.limit);
  }
  void set_items(const std::vector<cypher::SetItem>& items) {
    for (const cypher::SetItem& item : items) {
      std::visit(
          [&](const auto& i) {
            // The `requires` tests pick out whichever of these fields an alternative has, so one
            // lambda serves them all. They go by field name: an alternative that calls its
            // expression something else would compile and add nothing, so a new kind of item has
            // to be checked against this list.
            if constexpr (requires { i.target; }) expr(i.target.base);
            if constexpr (requires { i.variable; }) ident(i.variable);
            if constexpr (requires { i.value; }) expr(i.value);
          },
          item.item);
    }
  }

  // Counts and scans the list, going down into FOREACH bodies and CALL subqueries. A clause type
  // with no branch here is still counted but adds no names, so a new clause that can hold names
  // needs its own branch, or a generated name could clash with one the user wrote.
  void clauses(const std::vector<Clause>& list) {
    for (const Clause& c : list) {
      ++clauses_;
      std::visit(
          [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Clause::Match>) {
              paths(n.patterns);
              opt(n.where);
            } else if constexpr (std::is_same_v<T, Clause::Return>) {
              projection(n.projection);
            } else if constexpr (std::is_same_v<T, Clause::With>) {
              projection(n.projection);
              opt(n.where);
            } else if constexpr (std::is_same_v<T, Clause::Unwind>) {
              expr(n.expr);
              ident(n.variable);
            } else if constexpr (std::is_same_v<T, Clause::Create>) {
              paths(n.patterns);
            } else if constexpr (std::is_same_v<T, Clause::Merge>) {
              // `paths` takes a vector, so the single MERGE pattern is wrapped in a temporary one.
              paths({n.pattern});
              for (const cypher::MergeAction& a : n.actions) set_items(a.items);
            } else if constexpr (std::is_same_v<T, Clause::Set>) {
              set_items(n.items);
            } else if constexpr (std::is_same_v<T, Clause::Remove>) {
              for (const cypher::RemoveItem& item : n.items) {
                std::visit(
                    [&](const auto& i) {
                      if constexpr (requires { i.target; }) expr(i.target.base);
                      if constexpr (requires { i.variable; }) ident(i.variable);
                    },
                    item.item);
              }
            } else if constexpr (std::is_same_v<T, Clause::Delete>) {
              for (const Expr& e : n.exprs) expr(e);
            } else if constexpr (std::is_same_v<T, Clause::Foreach>) {
              ident(n.variable);
              expr(n.list);
              // The recursion adds the body's clauses to the same count, so nesting does not get a
              // query past the limit.
              clauses(n.body);
            } else if constexpr (std::is_same_v<T, Clause::CallSubquery>) {
              statement(*n.body);
            } else if constexpr (std::is_same_v<T, Clause::CallProcedure>) {
              for (const Expr& e : n.args) expr(e);
              for (const cypher::YieldItem& y : n.yields) {
                // Both the procedure's column name and its alias are reserved, although just one
                // of them becomes the binding in `lower_call_procedure`.
                ident(y.name);
                if (y.alias) ident(*y.alias);
              }
            }
          },
          c.node);
    }
  }
};

// Gives the text for the error in `lower_single_query`, which calls it once `is_schema_statement`
// has said yes. The last return covers whatever the tests above did not match, so a new schema
// clause needs its own test to be named correctly.
std::string_view schema_clause_name(const Clause& clause) {
  if (clause.is<Clause::CreateVectorIndex>()) return "CREATE VECTOR INDEX";
  if (clause.is<Clause::CreateFulltextIndex>()) return "CREATE FULLTEXT INDEX";
  if (clause.is<Clause::DropVectorIndex>()) return "DROP VECTOR INDEX";
  if (clause.is<Clause::DropIndex>()) return "DROP INDEX";
  if (clause.is<Clause::CreateConstraint>()) return "CREATE CONSTRAINT";
  if (clause.is<Clause::CreateIndex>()) return "CREATE INDEX";
  return "SHOW CONSTRAINTS / SHOW INDEXES";
}

// Gives operators that need an input something to stand on when the query starts with them, as in
// a lone `RETURN 1`. The plan is moved out but the optional stays engaged, so the caller must
// assign a new plan before anyone reads it again.
LogicalPlan input_or_empty(std::optional<LogicalPlan>& plan) {
  if (plan) return std::move(*plan);
  return LogicalPlan(Empty{});
}

}  // namespace

// The survey has to finish before lowering starts: the first generated name must already avoid
// names that are written much later in the query. The size limit is checked at the same point,
// before any operator is built.
LowerResult<LogicalPlan> lower_to_logical_plan(const Statement& statement) {
  StatementSurvey survey;
  survey.statement(statement);
  // A query with exactly `kMaxLoweredClauses` is still accepted.
  if (survey.clauses_ > kMaxLoweredClauses) {
    return lower_error(LowerErrorKind::kUnsupportedFeature,
                       fmt::format("queries with more than {} clauses and UNION parts are not supported",
                                   kMaxLoweredClauses),
                       statement.span);
  }
  Lowerer lowerer;
  lowerer.names_.user_names_ = std::move(survey.names_);
  // The top level has no enclosing scope to tell about relationship columns, so it passes null.
  return lowerer.lower_statement(statement, nullptr);
}

// Lowers each UNION part with a scope of its own, so a name bound in one part is unknown in the
// others, and chains the parts to the left: A UNION B UNION C becomes Union(Union(A, B), C). If
// `relationships` is not null it receives the names that hold a relationship in all parts;
// `lower_call_subquery` uses that to bind its outputs.
LowerResult<LogicalPlan> Lowerer::lower_statement(const Statement& statement,
                                                  std::set<std::string>* relationships) {
  std::vector<std::string> first_columns;
  BindingScope first_scope;
  KORVEL_ASSIGN_OR_RETURN(LogicalPlan plan,
                          lower_single_query(statement.first.clauses, first_scope, std::nullopt,
                                             statement.first.span, &first_columns));
  std::set<std::string> relationship_columns = first_scope.relationships_;
  bool any_distinct = false;
  for (const cypher::UnionPart& part : statement.unions) {
    std::vector<std::string> part_columns;
    BindingScope scope;
    KORVEL_ASSIGN_OR_RETURN(LogicalPlan right,
                            lower_single_query(part.query.clauses, scope, std::nullopt,
                                               part.query.span, &part_columns));
    // Compares names and order, so [a, b] against [b, a] is refused. The lists come from a closing
    // RETURN; a part that ends in another clause gives an empty list and matches just another
    // empty one.
    if (part_columns != first_columns) {
      return lower_error(LowerErrorKind::kInvalidUnion,
                         "all parts of a UNION must return the same column names in the same order",
                         part.span);
    }
    any_distinct = any_distinct || !part.all;
    plan = LogicalPlan(Union{std::move(plan), std::move(right), part.all});
    // Leaves the names that are relationships in this part too. With {r, s} from the first part
    // and a second part where only r holds a relationship, {r} remains; a column that is a
    // relationship in some parts only must not be treated as one outside.
    std::erase_if(relationship_columns, [&](const std::string& name) { return !scope.holds_relationship(name); });
  }
  // One Distinct on top of the finished chain serves all the parts, however many of them were
  // joined without ALL.
  if (any_distinct) plan = LogicalPlan(Distinct{std::move(plan)});
  if (relationships != nullptr) *relationships = std::move(relationship_columns);
  return plan;
}

// Folds the clauses from left to right: each one takes the plan so far as its input, updates
// `scope` and leaves its result in `plan`. A null `plan` means no operator exists yet; a
// correlated subquery passes in an Argument instead. `columns` may be null when the caller has no
// use for the result names.
LowerResult<LogicalPlan> Lowerer::lower_single_query(const std::vector<Clause>& clauses,
                                                     BindingScope& scope,
                                                     std::optional<LogicalPlan> plan,
                                                     Span query_span,
                                                     std::vector<std::string>* columns) {
  std::vector<std::string> last_columns;
  for (const Clause& clause : clauses) {
    // Cleared on each round so that the names survive only if the RETURN is the last clause.
    last_columns.clear();
    // Has to come before the dispatch, because the final else sends any other clause to
    // `lower_write_clause`, which takes what it does not recognize for a MERGE.
    if (clause.is_schema_statement()) {
      return lower_error(
          LowerErrorKind::kUnsupportedFeature,
          fmt::format("{} is a schema command and must be the sole statement; it cannot be lowered "
                      "to a query plan",
                      schema_clause_name(clause)),
          clause.span);
    }
    if (const auto* match = std::get_if<Clause::Match>(&clause.node)) {
      // The optional goes in as it is, without an Empty put in for a missing input, so
      // `lower_match` can tell a leading MATCH from a later one.
      KORVEL_ASSIGN_OR_RETURN(LogicalPlan next,
                              lower_match(*match, std::move(plan), scope, clause.span));
      plan = std::move(next);
    } else if (const auto* ret = std::get_if<Clause::Return>(&clause.node)) {
      KORVEL_ASSIGN_OR_RETURN(LogicalPlan next,
                              lower_projection(ret->projection, std::nullopt,
                                               input_or_empty(plan), scope, last_columns));
      plan = std::move(next);
    } else if (const auto* with = std::get_if<Clause::With>(&clause.node)) {
      // The columns of a WITH are not the result of the query, so they go to a throwaway list and
      // `last_columns` stays empty.
      std::vector<std::string> ignored;
      KORVEL_ASSIGN_OR_RETURN(LogicalPlan next,
                              lower_projection(with->projection, with->where,
                                               input_or_empty(plan), scope, ignored));
      plan = std::move(next);
    } else if (const auto* unwind = std::get_if<Clause::Unwind>(&clause.node)) {
      // Checked before the new variable is bound, so in `UNWIND x AS x` the list cannot refer to
      // the variable being introduced; with no earlier x the error is that x is not in scope.
      KORVEL_TRY(check_bindings_in_scope(unwind->expr, scope));
      // `insert` returns true when the name was already there, the opposite of what std::set users
      // expect.
      if (scope.insert(unwind->variable.name)) {
        return lower_error(LowerErrorKind::kDoubleBinding,
                           fmt::format("binding `{}` is already in scope", unwind->variable.name),
                           unwind->variable.span);
      }
      plan = LogicalPlan(Unwind{unwind->variable.name, clone_expr(unwind->expr), input_or_empty(plan)});
    } else if (const auto* call = std::get_if<Clause::CallSubquery>(&clause.node)) {
      KORVEL_ASSIGN_OR_RETURN(LogicalPlan next,
                              lower_call_subquery(*call, clause.span, std::move(plan), scope));
      plan = std::move(next);
    } else if (const auto* proc = std::get_if<Clause::CallProcedure>(&clause.node)) {
      // Any earlier clause has left a plan by now. The Argument that starts a correlated subquery
      // counts as well, so a procedure CALL is refused there too.
      if (plan) {
        return lower_error(LowerErrorKind::kInvalidPattern,
                           "CALL must be the first clause in a query", clause.span);
      }
      KORVEL_ASSIGN_OR_RETURN(LogicalPlan next, lower_call_procedure(*proc, clause.span, scope));
      plan = std::move(next);
    } else {
      KORVEL_ASSIGN_OR_RETURN(LogicalPlan next, lower_write_clause(clause, std::move(plan), scope));
      plan = std::move(next);
    }
  }
  // Reached with an empty clause list and no starting plan.
  if (!plan) {
    return lower_error(LowerErrorKind::kInvalidPattern, "query produced no operators", query_span);
  }
  if (columns != nullptr) *columns = std::move(last_columns);
  return std::move(*plan);
}

// Builds a leaf operator with no input, which is why the caller insists that the clause comes
// first. `YIELD node AS n` records the pair (node, n) and binds n; without an alias the column
// name serves as both. Yielding the same output name twice fails on the second insert.
LowerResult<LogicalPlan> Lowerer::lower_call_procedure(const cypher::CallProcedureClause& call,
                                                       Span span, BindingScope& scope) {
  CallProcedure op{call.name, call.namespace_, {}, {}};
  for (const Expr& arg : call.args) op.args_.push_back(clone_expr(arg));
  for (const cypher::YieldItem& y : call.yields) {
    const std::string& out = y.alias ? y.alias->name : y.name.name;
    if (scope.insert(out)) {
      return lower_error(LowerErrorKind::kDoubleBinding,
                         fmt::format("binding `{}` is already in scope", out), span);
    }
    op.yields_.push_back(YieldColumn{y.name.name, out});
  }
  return LogicalPlan(std::move(op));
}

namespace {

bool is_plain_variable(const Expr& e) { return e.is<Expr::Variable>(); }

// Only a body that ends in RETURN passes names to the outer query; one that ends in a write gives
// an empty set. For a UNION the caller passes the first part's clauses.
std::set<std::string> call_subquery_outputs(const std::vector<Clause>& body,
                                            const LogicalPlan& subplan) {
  std::set<std::string> out;
  if (!body.empty() && body.back().is<Clause::Return>()) bound_variables(subplan, out);
  return out;
}

}  // namespace

// Lowers the body in one of two ways. If its leading WITH names an outer variable, the body starts
// from an Argument holding the imports and is joined by Apply; otherwise it is lowered as a
// statement of its own and joined by CrossProduct. Either way the outputs are then checked against
// the outer scope and bound in it.
LowerResult<LogicalPlan> Lowerer::lower_call_subquery(const cypher::CallSubqueryClause& call,
                                                      Span span, std::optional<LogicalPlan> plan,
                                                      BindingScope& scope) {
  const Statement& body = *call.body;
  const std::vector<Clause>& clauses = body.first.clauses;
  bool correlated = false;
  if (!clauses.empty() && clauses.front().is<Clause::With>()) {
    for (const cypher::ProjectionItem& item : clauses.front().as<Clause::With>().projection.items) {
      // One plain variable from the outer scope is enough. `WITH 1 AS x` does not count, so such a
      // body is lowered as independent, while `WITH a AS b` with a bound outside counts and is
      // then refused below for its alias.
      if (is_plain_variable(item.expr) &&
          scope.contains(item.expr.as<Expr::Variable>().identifier.name)) {
        correlated = true;
      }
    }
  }

  std::optional<LogicalPlan> subplan;
  std::set<std::string> outputs;
  std::set<std::string> imported;
  std::set<std::string> relationships;  // the outputs that hold one relationship
  if (!correlated) {
    KORVEL_ASSIGN_OR_RETURN(LogicalPlan lowered, lower_statement(body, &relationships));
    outputs = call_subquery_outputs(clauses, lowered);
    subplan = std::move(lowered);
  } else {
    if (!body.unions.empty()) {
      return lower_error(LowerErrorKind::kUnsupportedFeature,
                         "a correlated CALL subquery (importing WITH) cannot use UNION yet", span);
    }
    const Clause& with_clause = clauses.front();
    const auto& with = with_clause.as<Clause::With>();
    const cypher::Projection& p = with.projection;
    // The importing WITH gets no projection operator of its own; the Argument takes its place and
    // can do no more than pass variables through. Anything that would rename, filter, sort, cut or
    // compute has nowhere to go, so it is refused.
    bool restricted = with.where || !p.order_by.empty() || p.skip || p.limit || p.distinct;
    for (const cypher::ProjectionItem& item : p.items) {
      restricted = restricted || item.alias || !is_plain_variable(item.expr);
    }
    if (restricted) {
      return lower_error(LowerErrorKind::kUnsupportedFeature,
                         "the importing WITH of a correlated CALL subquery may only list "
                         "already-bound variables (no aliases, WHERE, ORDER BY, SKIP, LIMIT or "
                         "DISTINCT)",
                         with_clause.span);
    }
    // Starts empty, so the body sees the imported names and no other outer binding.
    BindingScope inner;
    Argument argument;
    for (const cypher::ProjectionItem& item : p.items) {
      const std::string& name = item.expr.as<Expr::Variable>().identifier.name;
      // Needed because one bound name already makes the subquery correlated: with only a bound
      // outside, `WITH a, b` gets this far and fails on b.
      if (!scope.contains(name)) {
        return lower_error(LowerErrorKind::kInvalidPattern,
                           "CALL subquery imports a variable that is not bound in the outer query",
                           with_clause.span);
      }
      inner.insert_as(name, scope, name);
      imported.insert(name);
      argument.variables_.push_back(name);
    }
    // Drops the importing WITH, whose work the Argument now does.
    const std::vector<Clause> rest(clauses.begin() + 1, clauses.end());
    KORVEL_ASSIGN_OR_RETURN(LogicalPlan lowered,
                            lower_single_query(rest, inner, LogicalPlan(std::move(argument)), span,
                                               nullptr));
    outputs = call_subquery_outputs(clauses, lowered);
    relationships = inner.relationships_;
    subplan = std::move(lowered);
  }

  // An output may repeat an imported name (it is the same value); any other name the outer query
  // already binds would be bound twice.
  for (const std::string& name : outputs) {
    // All outputs are checked before the next loop binds any of them, so a clash leaves the outer
    // scope as it was.
    if (scope.contains(name) && !imported.contains(name)) {
      return lower_error(LowerErrorKind::kDoubleBinding,
                         fmt::format("binding `{}` is already in scope", name), span);
    }
  }
  for (const std::string& name : outputs) {
    if (imported.contains(name)) continue;
    // Keeps the fact that a name holds a relationship, so later outer clauses treat it as they
    // would one bound by a pattern. The results of the inserts can be ignored: the loop above has
    // ruled out names that are already bound.
    if (relationships.contains(name)) {
      scope.insert_relationship(name);
    } else {
      scope.insert(name);
    }
  }
  // With no clause before it, the subquery is the whole plan so far and needs no join.
  if (!plan) return std::move(*subplan);
  if (correlated) {
    // Without a closing RETURN the body yields no columns, and Apply is told so through this flag.
    const bool unit = clauses.empty() || !clauses.back().is<Clause::Return>();
    return LogicalPlan(Apply{std::move(*plan), std::move(*subplan), false, unit});
  }
  // The body reads nothing from the outer row, so the two sides can be planned separately and
  // combined.
  return LogicalPlan(CrossProduct{std::move(*plan), std::move(*subplan)});
}

}  // namespace korvel::plan
