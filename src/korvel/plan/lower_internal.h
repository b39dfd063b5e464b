// Shared state and steps of lowering; private to this layer.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/cypher/clause.h"
#include "korvel/plan/binding_scope.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/base/result.h"
#include "korvel/plan/lower_error.h"

namespace korvel::plan {

using cypher::Span;

// Generated names never collide with a name written anywhere in the statement, nor with one
// another; RETURN * leaves every generated name out.
struct NameGenerator {
  std::set<std::string> user_names_;
  std::set<std::string> generated_;

  bool taken(const std::string& name, const BindingScope* scope) const {
    return user_names_.contains(name) || generated_.contains(name) ||
           (scope != nullptr && scope->contains(name));
  }
  // `prefix` followed by the first free number from `counter` on; the counter moves past it.
  std::string fresh(std::string_view prefix, std::uint64_t& counter, const BindingScope* scope);
  // The same, but only clear of the statement's names and the scope: for names that live within
  // one clause and may be reused by the next.
  std::string fresh_in_scope(std::string_view prefix, std::uint64_t& counter, const BindingScope& scope);
  bool is_generated(const std::string& name) const { return generated_.contains(name); }
};

// Filters over `plan` testing every term: conjunctions kept within the parser's height limit.
LogicalPlan stack_filters(LogicalPlan plan, std::vector<Expr> terms);

Expr make_variable(const std::string& name, Span span);
Span join_spans(Span a, Span b);

class Lowerer {
 public:
  // Lowers a statement. `relationships`, when given, receives the names of the RETURN columns that
  // hold one relationship in every UNION part.
  LowerResult<LogicalPlan> lower_statement(const cypher::Statement& statement,
                                           std::set<std::string>* relationships);

  // Clauses in order over `plan` (absent at the start of a query). `columns` receives the
  // column names of a final RETURN, or nothing.
  LowerResult<LogicalPlan> lower_single_query(const std::vector<cypher::Clause>& clauses,
                                              BindingScope& scope, std::optional<LogicalPlan> plan,
                                              Span query_span, std::vector<std::string>* columns);

  // MATCH and OPTIONAL MATCH (lower_match.cc).
  LowerResult<LogicalPlan> lower_match(const cypher::MatchClause& match,
                                       std::optional<LogicalPlan> plan, BindingScope& scope,
                                       Span span);
  // The pattern parts of one clause, with the relationship-uniqueness filters; no WHERE.
  LowerResult<LogicalPlan> lower_parts(const std::vector<cypher::PathPattern>& parts,
                                       std::optional<LogicalPlan> plan, bool optional,
                                       BindingScope& scope, Span span);
  // WHERE of MATCH and WITH: EXISTS terms become semi-applies, the rest filters.
  LowerResult<LogicalPlan> lower_where(LogicalPlan plan, const Expr& predicate, BindingScope& scope);

  // The subplan of a pattern predicate, an EXISTS subquery or a pattern comprehension (its WHERE
  // included), which receives every name of `scope` it uses through its Argument
  // (lower_pattern_forms.cc, as is `hoist_exists`).
  LowerResult<LogicalPlan> lower_form(const Expr& form, const BindingScope& scope);

  // Pattern predicates and EXISTS forms standing inside `e` (under OR, NOT, CASE, in a call...)
  // become PatternList columns over `plan`; the rewritten expression tests those columns.
  LowerResult<Expr> hoist_exists(const Expr& e, LogicalPlan& plan, BindingScope& scope);

  // RETURN and WITH (lower_projection.cc). `columns` receives the column names.
  LowerResult<LogicalPlan> lower_projection(const cypher::Projection& projection,
                                            const std::optional<Expr>& where, LogicalPlan input,
                                            BindingScope& scope, std::vector<std::string>& columns);

  // A correlated subplan's start: an Argument of the outer names in `used`, or nothing.
  std::optional<LogicalPlan> argument_for(const std::set<std::string>& used,
                                          const BindingScope& outer) const;

  NameGenerator names_;

 private:
  LowerResult<LogicalPlan> lower_pattern(const cypher::PatternElement& part,
                                         std::optional<LogicalPlan> plan, bool optional,
                                         std::uint8_t shortest, BindingScope& scope);
  LowerResult<LogicalPlan> lower_path(const cypher::PathPattern& path,
                                      std::optional<LogicalPlan> plan, bool optional,
                                      BindingScope& scope);
  LowerResult<LogicalPlan> lower_optional_apply(const cypher::MatchClause& match,
                                                std::optional<LogicalPlan> plan,
                                                BindingScope& scope, Span span);
  LowerResult<LogicalPlan> lower_call_subquery(const cypher::CallSubqueryClause& call, Span span,
                                               std::optional<LogicalPlan> plan,
                                               BindingScope& scope);
  LowerResult<LogicalPlan> lower_call_procedure(const cypher::CallProcedureClause& call, Span span,
                                                BindingScope& scope);
  std::string fresh_anon_name(const BindingScope& scope);

 public:
  // The writing clauses (lower_write.cc): CREATE, MERGE, SET, REMOVE, DELETE and FOREACH over `plan`.
  LowerResult<LogicalPlan> lower_write_clause(const cypher::Clause& clause, std::optional<LogicalPlan> plan,
                                              BindingScope& scope);

 private:
  LowerResult<LogicalPlan> lower_create(const cypher::CreateClause& create, LogicalPlan input, BindingScope& scope);
  LowerResult<LogicalPlan> lower_set(const cypher::SetClause& set, LogicalPlan input, BindingScope& scope);
  LowerResult<LogicalPlan> lower_remove(const cypher::RemoveClause& remove, LogicalPlan input, BindingScope& scope);
  LowerResult<LogicalPlan> lower_delete(const cypher::DeleteClause& del, LogicalPlan input, BindingScope& scope);
  LowerResult<LogicalPlan> lower_foreach(const cypher::ForeachClause& foreach, LogicalPlan input,
                                         BindingScope& scope);
  LowerResult<LogicalPlan> lower_merge(const cypher::MergeClause& merge, LogicalPlan input, BindingScope& scope);
  LowerResult<void> lower_create_part(const cypher::PatternElement& part, BindingScope& scope,
                                      std::vector<CreateElement>& elements, std::string_view clause);
  LowerResult<std::string> lower_create_node(const cypher::NodePattern& node, BindingScope& scope,
                                             std::vector<CreateElement>& elements, std::string_view clause);
  LowerResult<SetItem> lower_set_item(const cypher::SetItem& item, const BindingScope& scope);
};

}  // namespace korvel::plan
