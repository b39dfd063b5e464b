// The cardinality model: the estimated rows of every operator of a plan, from its inputs' rows, a
// fixed formula per operator and the statistics catalogue. It never fails and never reads
// storage; a missing statistic takes a fixed default. The join passes read only the root's rows.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/plan/logical_plan.h"
#include "korvel/plan/selectivity.h"
#include "korvel/plan/statistics_catalogue.h"

namespace korvel::plan {

struct PlanEstimate {
  std::vector<PlanEstimate> children_;  // the inputs' estimates, in the operator's input order
  std::string_view operator_;           // the operator's display name
  double rows_ = 0.0;                   // not rounded; can be fractional
  // What is known of every variable the output binds. An operator takes its inputs' bindings
  // over as it is estimated, so the inputs' estimates keep their rows only.
  Bindings bindings_;

  PlanEstimate() = default;
  PlanEstimate(PlanEstimate&&) noexcept = default;
  PlanEstimate& operator=(PlanEstimate&&) noexcept = default;
  ~PlanEstimate();  // iterative: an estimate is as deep as its plan
};

// Estimates `plan` bottom-up, without recursion. A Foreach body is not estimated.
PlanEstimate estimate_cardinality(const LogicalPlan& plan, const StatisticsCatalogue& catalogue);

// Plans of at most this many operators are estimated afresh for every question a pass asks.
inline constexpr std::size_t kFreshEstimateOperators = 256;

// The estimated rows of the subplans of one plan, for a pass that compares the inputs of many
// operators in turn. A plan of at most `kFreshEstimateOperators` operators is estimated afresh at
// each question, so every answer sees the rewrites the pass has made so far. A larger plan is
// estimated once, when the pass starts, and answers with those figures: asking afresh would walk
// the subplan at every operator, and a pass over a plan with thousands of joins would take
// seconds. A subplan the pass built since is estimated afresh.
class SubplanRows {
 public:
  SubplanRows(const LogicalPlan& plan, const StatisticsCatalogue& catalogue);
  double of(const LogicalPlan& subplan) const;

 private:
  const StatisticsCatalogue& catalogue_;
  std::unordered_map<const LogicalPlan*, double> figures_;  // empty for a small plan
};

PlanEstimate make_leaf_estimate(const LogicalPlan& plan, double rows, Bindings bindings);

// The rows of a ProjectDistinct of `rows` input rows.
double estimate_distinct_rows(double rows, const std::vector<ProjectItem>& items, const StatisticsCatalogue& catalogue,
                              const Bindings& bindings);

// variable.key, unquoted, every span (0, 0).
Expr property_access_expr(const std::string& variable, const std::string& key);
// The test a scan predicate of `alias` stands for, as an expression.
Expr predicate_expr(const std::string& alias, const PropertyPredicate& p);
// The literal of a statistics scalar: integers for the integer, date and timestamp kinds, floats,
// strings (bytes read as UTF-8, each invalid byte replaced by U+FFFD) and booleans.
Expr scalar_to_literal(const core::StatScalar& scalar);

}  // namespace korvel::plan
