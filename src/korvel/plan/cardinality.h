// The cardinality model: the estimated rows of every operator of a plan, from its inputs' rows, a
// fixed formula per operator and the statistics catalogue. It never fails and never reads
// storage; a missing statistic takes a fixed default. The join passes read only the root's rows.
#pragma once

#include <string_view>
#include <vector>

#include "korvel/plan/logical_plan.h"
#include "korvel/plan/selectivity.h"
#include "korvel/plan/statistics_catalogue.h"

namespace korvel::plan {

struct PlanEstimate {
  std::vector<PlanEstimate> children_;  // the inputs' estimates, in the operator's input order
  std::string_view operator_;           // the operator's display name
  double rows_ = 0.0;                   // not rounded; can be fractional
  Bindings bindings_;                   // what is known of every variable the output binds

  PlanEstimate() = default;
  PlanEstimate(PlanEstimate&&) noexcept = default;
  PlanEstimate& operator=(PlanEstimate&&) noexcept = default;
  ~PlanEstimate();  // iterative: an estimate is as deep as its plan
};

// Estimates `plan` bottom-up, without recursion. A Foreach body is not estimated.
PlanEstimate estimate_cardinality(const LogicalPlan& plan, const StatisticsCatalogue& catalogue);

PlanEstimate make_leaf_estimate(const LogicalPlan& plan, double rows, Bindings bindings);

// The rows of a ProjectDistinct of `rows` input rows.
double estimate_distinct_rows(double rows, const std::vector<ProjectItem>& items, const StatisticsCatalogue& catalogue,
                              const Bindings& bindings);

// variable.key, unquoted, every span (0, 0).
Expr property_access_expr(const std::string& variable, const std::string& key);
// The literal of a statistics scalar: integers for the integer, date and timestamp kinds, floats,
// strings (bytes read as UTF-8, each invalid byte replaced by U+FFFD) and booleans.
Expr scalar_to_literal(const core::StatScalar& scalar);

}  // namespace korvel::plan
