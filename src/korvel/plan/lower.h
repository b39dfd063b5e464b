// Lowering: one parsed query (`cypher::Statement`) to one logical plan, or the first error.
#pragma once

#include "korvel/cypher/clause.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/plan/lower_error.h"

namespace korvel::plan {

// Queries with more clauses and UNION parts than this, counted over the whole statement, are
// refused.
inline constexpr std::size_t kMaxLoweredClauses = 10000;

LowerResult<LogicalPlan> lower_to_logical_plan(const cypher::Statement& statement);

}  // namespace korvel::plan
