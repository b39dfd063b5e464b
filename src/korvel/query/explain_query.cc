/*
 * Turns a logical plan into result rows, one per line that explain_plan produces.
 * explain_statement fixes the columns from the statement's flags, then calls add_rows for the
 * lowered plan, the optimised plan or both. The column names and the row keys are written out
 * separately and must stay in step.
 */
#include "korvel/query/explain_query.h"

#include <optional>
#include <utility>

#include "korvel/plan/plan_explain.h"

namespace korvel::query {
namespace {

void add_rows(const plan::LogicalPlan& plan, const plan::StatisticsCatalogue& catalogue,
              std::optional<std::string_view> stage, std::vector<core::Row>& rows) {
  for (plan::ExplainLine& line : plan::explain_plan(plan, catalogue)) {
    core::Row row;
    // Bound only when the stage column exists, matching out.columns.
    if (stage) row.insert_or_assign("stage", core::RuntimeValue::string(std::string(*stage)));
    row.insert_or_assign("depth", core::RuntimeValue::integer(static_cast<std::int64_t>(line.depth_)));
    row.insert_or_assign("operator", core::RuntimeValue::string(std::move(line.operator_)));
    row.insert_or_assign("details", core::RuntimeValue::string(std::move(line.details_)));
    // An operator without an estimate gets an explicit null, so it differs from an estimate of 0.
    row.insert_or_assign("estimated_rows", line.estimated_rows_ ? core::RuntimeValue::floating(*line.estimated_rows_)
                                                                : core::RuntimeValue::null());
    rows.push_back(std::move(row));
  }
}

}  // namespace

QueryOutput explain_statement(const cypher::Statement& statement, plan::LogicalPlan lowered,
                              const plan::StatisticsCatalogue& catalogue, plan::OptimizerSwitches switches) {
  const bool verbose = statement.explain_verbose;
  QueryOutput out;
  if (verbose) out.columns.emplace_back("stage");
  for (const char* column : {"depth", "operator", "details", "estimated_rows"}) out.columns.emplace_back(column);
  auto stage = [&](std::string_view name) { return verbose ? std::optional<std::string_view>(name) : std::nullopt; };
  // Returns before optimize_plan is reached.
  if (statement.explain_raw) {
    add_rows(lowered, catalogue, stage(kLogicalStage), out.rows);
    return out;
  }
  // Must precede the optimizer call, which moves from lowered.
  if (verbose) add_rows(lowered, catalogue, stage(kLogicalStage), out.rows);
  const plan::LogicalPlan optimized = plan::optimize_plan(std::move(lowered), catalogue, switches);
  add_rows(optimized, catalogue, stage(kOptimizedStage), out.rows);
  return out;
}

}  // namespace korvel::query
