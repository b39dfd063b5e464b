#include "korvel/plan/plan_explain.h"

#include "korvel/plan/cardinality.h"
#include "korvel/plan/plan_dump.h"

namespace korvel::plan {

std::vector<ExplainLine> explain_plan(const LogicalPlan& plan, const StatisticsCatalogue& catalogue) {
  const PlanEstimate estimate = estimate_cardinality(plan, catalogue);
  struct Pending {
    const LogicalPlan* plan;
    const PlanEstimate* estimate;  // null where the model has no figure
    std::uint64_t depth;
  };
  std::vector<ExplainLine> lines;
  std::vector<Pending> stack{{&plan, &estimate, 0}};
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    ExplainLine line;
    line.depth_ = at.depth;
    line.operator_ = std::string(operator_name(*at.plan));
    line.details_ = operator_details(*at.plan);
    if (at.estimate) line.estimated_rows_ = at.estimate->rows_;
    lines.push_back(std::move(line));
    // The estimate's inputs are the plan's children in order, a FOREACH body left out, so they
    // pair by position and whatever is left over has no estimate.
    const std::vector<const LogicalPlan*> children = plan_children(*at.plan);
    for (std::size_t i = children.size(); i-- > 0;) {
      const PlanEstimate* child =
          at.estimate && i < at.estimate->children_.size() ? &at.estimate->children_[i] : nullptr;
      stack.push_back({children[i], child, at.depth + 1});
    }
  }
  return lines;
}

}  // namespace korvel::plan
