// Lowering: one parsed query (`cypher::Statement`) to one logical plan, or the first error.
#pragma once

#include <set>
#include <string>

#include "korvel/cypher/clause.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/plan/lower_error.h"

namespace korvel::plan {

// Queries with more clauses and UNION parts than this, counted over the whole statement, are
// refused.
inline constexpr std::size_t kMaxLoweredClauses = 10000;

LowerResult<LogicalPlan> lower_to_logical_plan(const cypher::Statement& statement);

// The subplan answering one pattern form of an expression (a pattern predicate, an EXISTS subquery
// or a pattern comprehension with its WHERE) for rows that bind `bound`: the names of the form
// found there come in through an Argument, the others are bound by the subplan. Of those names,
// only the ones in `relationships` may stand as a relationship variable of the form (meaning that
// relationship). A comprehension's projection is left to the caller, evaluated over the subplan's
// rows.
LowerResult<LogicalPlan> lower_pattern_form(const cypher::Expr& form, const std::set<std::string>& bound,
                                            const std::set<std::string>& relationships);
// Every name such a form uses or binds, those of its projection and WHERE included.
void collect_form_names(const cypher::Expr& form, std::set<std::string>& names);

}  // namespace korvel::plan
