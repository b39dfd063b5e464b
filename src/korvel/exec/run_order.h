// The children a read operator runs, in the order both read executors run them.
#pragma once

#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// The subquery operators run only their input (their subplan runs once per input row). A semi join
// builds (and caps) its inner (second) input first, so the inner side's failure is the one reported when both
// would fail; one that asks only for a neighbour probes the outer nodes themselves and runs only
// them. Every other operator runs its children in plan order.
// `params`: the query's, which decide whether a semi join's test can fail.
std::vector<const plan::LogicalPlan*> children_in_run_order(const plan::LogicalPlan& p, const core::RuntimeMap& params);

}  // namespace korvel::exec
