// The scan of one label, or a Filter over it, answered from the label's coded columns
// (label_scan_tests.h) instead of a property map decoded per node: the Filters (and the scan's
// pushed tests) read the node only through its properties and the plan reads the node only through
// named properties. Each test is evaluated once per distinct combination of the values it reads, in
// scan order, and only the passing nodes become rows, each holding just the listed properties, as
// the scan would give them. Rows, their order and errors are those of the usual Filter.
#pragma once

#include <optional>

#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// The rows of `op` (a NodeScan, or a Filter over one) when its shape allows it; none otherwise
// (also under a row cap, which the usual execution checks on the scan's rows, inside a subplan, or
// for a scan under a row budget, which builds only the rows asked for where the columns would
// build them all). Errors: those of its tests, the query's timeout and storage failures.
ExecResult<std::optional<RowList>> label_rows_from_columns(const plan::LogicalPlan& op, bool row_budget,
                                                           const ExecutionContext& cx);

// The rows of `scan` (of one label, with its properties listed) from the label's coded columns, for
// a reader that runs the scan itself; none where the columns cannot give them.
ExecResult<std::optional<RowList>> scan_rows_from_columns(const plan::NodeScan& scan, const ExecutionContext& cx);

}  // namespace korvel::exec
