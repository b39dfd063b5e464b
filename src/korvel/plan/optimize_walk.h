// Iterative walks shared by the optimizer passes: plans can be thousands of operators deep, so no
// pass recurses per operator.
#pragma once

#include <vector>

#include "korvel/plan/logical_plan.h"

namespace korvel::plan {

// Which children a pass enters. A Foreach body is never entered by any pass.
enum class SubplanPolicy {
  kEnter,  // the subplans of SemiApply, Apply and PatternList too
  kSkip,   // only the input of SemiApply, Apply and PatternList
};

// The children of `plan` a pass enters, in their fixed order.
std::vector<LogicalPlan*> entered_children(LogicalPlan& plan, SubplanPolicy policy);

// Every operator the pass enters, parents before their children. Processing the list backwards
// visits children before parents; an operator rewritten in place keeps the pointers above valid.
std::vector<LogicalPlan*> entered_operators(LogicalPlan& root, SubplanPolicy policy);

}  // namespace korvel::plan
