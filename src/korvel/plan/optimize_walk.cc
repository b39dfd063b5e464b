/*
 * Lists the operators a pass visits, using an explicit stack and asking entered_children which
 * children of each operator belong to the walk.
 */
#include "korvel/plan/optimize_walk.h"

namespace korvel::plan {

std::vector<LogicalPlan*> entered_children(LogicalPlan& plan, SubplanPolicy policy) {
  // Tested before the policy, so the body stays out under kEnter as well.
  if (plan.is<Foreach>()) return {plan.as<Foreach>().input_.get()};
  if (policy == SubplanPolicy::kSkip) {
    if (plan.is<SemiApply>()) return {plan.as<SemiApply>().input_.get()};
    if (plan.is<Apply>()) return {plan.as<Apply>().input_.get()};
    if (plan.is<PatternList>()) return {plan.as<PatternList>().input_.get()};
  }
  return plan_children(plan);
}

std::vector<LogicalPlan*> entered_operators(LogicalPlan& root, SubplanPolicy policy) {
  std::vector<LogicalPlan*> order;
  std::vector<LogicalPlan*> stack{&root};
  while (!stack.empty()) {
    LogicalPlan* p = stack.back();
    stack.pop_back();
    order.push_back(p);
    auto children = entered_children(*p, policy);
    // Pushed in reverse so that the first child is popped first: a parent with children A and B
    // gives parent, A with its subtree, then B.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return order;
}

}  // namespace korvel::plan
