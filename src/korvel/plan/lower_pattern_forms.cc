// The pattern forms that stand inside expressions: pattern predicates, EXISTS subqueries and
// pattern comprehensions. Each is answered by a subplan correlated to the row through an
// Argument: hoisted into a PatternList column where the row is at hand, or lowered while the query
// runs for the rows the executor hands its probe (inside a comprehension body, in ORDER BY...).
#include "korvel/plan/expr_walk_internal.h"
#include "korvel/plan/lower.h"
#include "korvel/plan/lower_internal.h"

namespace korvel::plan {

LowerResult<LogicalPlan> Lowerer::lower_form(const Expr& form, const BindingScope& scope) {
  std::set<std::string> used;
  collect_all_expr_names(form, used);
  BindingScope sub = scope;
  sub.anon_counter_ = 0;
  std::optional<LogicalPlan> start = argument_for(used, scope);
  if (const auto* x = std::get_if<Expr::ExistsPattern>(&form.node)) {
    std::vector<cypher::PathPattern> parts;
    parts.push_back(cypher::PathPattern{std::nullopt, cypher::ShortestPathKind::kPlain, *x->pattern, x->pattern->span});
    return lower_parts(parts, std::move(start), false, sub, form.span);
  }
  if (const auto* c = std::get_if<Expr::PatternComprehension>(&form.node)) {
    // A path variable binds the path exactly as a named path of MATCH does.
    std::vector<cypher::PathPattern> parts;
    parts.push_back(cypher::PathPattern{c->path_variable, cypher::ShortestPathKind::kPlain, *c->pattern,
                                        c->pattern->span});
    KORVEL_ASSIGN_OR_RETURN(LogicalPlan subplan, lower_parts(parts, std::move(start), false, sub, form.span));
    if (c->where) subplan = LogicalPlan(Filter{clone_expr(**c->where), std::move(subplan)});
    return subplan;
  }
  return lower_match(*form.as<Expr::ExistsSubquery>().body, std::move(start), sub, form.span);
}

LowerResult<Expr> Lowerer::hoist_exists(const Expr& e, LogicalPlan& plan, BindingScope& scope) {
  Expr out = clone_expr(e);
  // The forms a row can answer: the walk stays out of comprehension bodies, whose patterns may
  // read the comprehension's own variable; those are left to the executor's probe.
  std::vector<const Expr*> found;
  walk_expr(out, ExprChildren::kScalar, [&](const Expr& n) {
    if (n.is<Expr::ExistsPattern>() || n.is<Expr::ExistsSubquery>()) found.push_back(&n);
    return true;
  });
  for (const Expr* x : found) {
    KORVEL_ASSIGN_OR_RETURN(LogicalPlan subplan, lower_form(*x, scope));
    std::uint64_t n = 0;
    const std::string name = names_.fresh(" exists", n, &scope);
    const Span span = x->span;
    plan = LogicalPlan(PatternList{name, Expr(Expr::Literal{cypher::LiteralValue(std::in_place_index<3>, true)}, span), std::move(plan),
                                   std::move(subplan)});
    scope.insert(name);
    // The node is ours (a clone); only its content is replaced, so the other pointers stay valid.
    std::vector<Expr> args;
    args.push_back(make_variable(name, span));
    Expr size(Expr::FunctionCall{{cypher::Ident{"size", span, false}}, span, std::move(args), false}, span);
    Expr zero(Expr::Literal{cypher::LiteralValue(std::in_place_index<0>, 0)}, span);
    const_cast<Expr*>(x)->node = Expr::Binary{cypher::BinaryOp::kGt, std::move(size), std::move(zero)};
  }
  return out;
}

LowerResult<LogicalPlan> lower_pattern_form(const Expr& form, const std::set<std::string>& bound,
                                            const std::set<std::string>& relationships) {
  if (!form.is<Expr::ExistsPattern>() && !form.is<Expr::ExistsSubquery>() &&
      !form.is<Expr::PatternComprehension>()) {
    return lower_error(LowerErrorKind::kInvalidPattern, "not a pattern expression", form.span);
  }
  Lowerer lowerer;
  std::set<std::string> names;
  collect_all_expr_names(form, names);
  BindingScope scope;
  for (const std::string& name : bound) {
    if (!names.contains(name)) continue;
    if (relationships.contains(name)) {
      scope.insert_relationship(name);
    } else {
      scope.insert(name);
    }
  }
  lowerer.names_.user_names_ = std::move(names);
  return lowerer.lower_form(form, scope);
}

void collect_form_names(const Expr& form, std::set<std::string>& names) { collect_all_expr_names(form, names); }

}  // namespace korvel::plan
