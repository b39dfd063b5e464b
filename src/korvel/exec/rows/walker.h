// The read executor: runs a read-only logical plan against a snapshot, operator at a time. Each
// operator first receives the complete row lists of its children, then builds its complete output.
//
// The walk keeps its own stack of pending operators instead of recursing, so plans of any depth run
// in constant native stack. The first error ends the whole execution; nothing partial is returned.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/exec/procedure_runner.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec::walker {

using Rows = std::vector<core::Row>;
using VariableSet = std::set<std::string>;

// The rows of `plan`. `outer` is the row of an enclosing subquery operator (null at the top
// level); `referenced` is `collect_referenced_variables` of the whole plan. Every operator checks
// the query deadline before it starts and the row cap on its finished output. CallProcedure runs
// through `procedures`; without one it is refused.
ExecResult<Rows> execute(const plan::LogicalPlan& plan, const read::Snapshot& snapshot, const Params& params,
                         const core::Row* outer, const VariableSet& referenced,
                         const ProcedureRunner* procedures = nullptr);

// `execute` at the top level of a query or a read subplan: computes `referenced` from the plan itself.
ExecResult<Rows> box_execute(const plan::LogicalPlan& plan, const read::Snapshot& snapshot, const Params& params,
                             const core::Row* outer = nullptr, const ProcedureRunner* procedures = nullptr);

}  // namespace korvel::exec::walker
