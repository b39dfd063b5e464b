// The key lists of ORDER BY and their order, for executors that sort something other than whole
// rows (the factorised TopN sorts batch entries by keys computed on partial rows).
#pragma once

#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// The values of the sort keys over one row, in key order.
ExecResult<std::vector<core::RuntimeValue>> key_list(const core::Row& row, const std::vector<plan::SortKey>& keys,
                                                     const Params& params);

// Negative, zero or positive as `a` sorts before, with or after `b` under the keys' directions:
// a total preorder, nulls last.
int sort_key_order(const std::vector<core::RuntimeValue>& a, const std::vector<core::RuntimeValue>& b,
                   const std::vector<plan::SortKey>& keys);

}  // namespace korvel::exec
