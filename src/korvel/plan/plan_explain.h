// The lines EXPLAIN shows for a plan: every operator top down, parent before its children and the
// children in their input order, with its depth, its name, its own fields and the rows the
// cardinality model expects of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/plan/logical_plan.h"
#include "korvel/plan/statistics_catalogue.h"

namespace korvel::plan {

struct ExplainLine {
  std::uint64_t depth_ = 0;  // 0 for the root
  std::string operator_;
  std::string details_;
  // None inside the body of a FOREACH, which the model does not estimate.
  std::optional<double> estimated_rows_;
  friend bool operator==(const ExplainLine&, const ExplainLine&) = default;
};

// Reads nothing but the plan and the catalogue; runs nothing.
std::vector<ExplainLine> explain_plan(const LogicalPlan& plan, const StatisticsCatalogue& catalogue);

}  // namespace korvel::plan
