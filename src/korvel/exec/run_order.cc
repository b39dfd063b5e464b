/*
 * Tests the plan node's variant for operators that depart from plan order and returns borrowed
 * pointers, so the plan must outlive the result.
 */
#include "korvel/exec/run_order.h"

#include "korvel/exec/rows/neighbour_semi_join.h"

namespace korvel::exec {

std::vector<const plan::LogicalPlan*> children_in_run_order(const plan::LogicalPlan& p, const core::RuntimeMap& params) {
  using Children = std::vector<const plan::LogicalPlan*>;
  if (const auto* op = std::get_if<plan::SemiApply>(&p.node_)) return Children{op->input_.get()};
  if (const auto* op = std::get_if<plan::Apply>(&p.node_)) return Children{op->input_.get()};
  if (const auto* op = std::get_if<plan::PatternList>(&p.node_)) return Children{op->input_.get()};
  if (const auto* op = std::get_if<plan::HashSemiJoin>(&p.node_)) {
    if (neighbour_hop(*op, params) != nullptr) return Children{op->left_.get()};
    // Right comes first here, so left's rows are second, whereas the neighbour case above yields
    // left alone at index 0.
    return Children{op->right_.get(), op->left_.get()};
  }
  return plan::plan_children(p);
}

}  // namespace korvel::exec
