// EXPLAIN: the plan of a statement in place of its rows. Nothing runs, so EXPLAIN of a write
// query stages and commits nothing.
//
// Plain EXPLAIN shows the optimised plan with the columns depth, operator, details and
// estimated_rows, one row per operator, top down. VERBOSE puts a column stage in front and shows
// the plan as lowered ('logical') followed by the optimised plan ('optimized'). RAW shows the
// plan as lowered only, skipping the optimizer; RAW VERBOSE is that plan with the stage column.
#pragma once

#include "korvel/cypher/clause.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/statistics_catalogue.h"
#include "korvel/query/run_cypher.h"

namespace korvel::query {

inline constexpr std::string_view kLogicalStage = "logical";
inline constexpr std::string_view kOptimizedStage = "optimized";

// `statement` carries the EXPLAIN flags; `lowered` is its plan before optimisation.
QueryOutput explain_statement(const cypher::Statement& statement, plan::LogicalPlan lowered,
                              const plan::StatisticsCatalogue& catalogue, plan::OptimizerSwitches switches);

}  // namespace korvel::query
