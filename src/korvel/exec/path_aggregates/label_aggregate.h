// Aggregates over the scan of one label, computed from the label's coded columns (chain_inputs.h,
// kept between queries) instead of from a node value and a row per scanned node. An Aggregate
// over a NodeScan of one label, with Filters between that read the node only through its
// properties (column_expressions.h), whose node the plan reads only through named properties (the
// scan's pruned list) qualifies when every property it lists or tests is coded:
//   - the scan's tests are applied once per distinct value, each Filter once per distinct
//     combination of the values it reads, in the order the scan meets the nodes;
//   - count(*) and count(n), without DISTINCT and ungrouped, are the number of nodes that pass;
//   - anything else folds, in the scan's order (ascending id), a row per passing node that holds
//     just the listed properties, which is the row the scan would give; so groups, their order,
//     values and errors are those of the usual execution.
//
// `aggregate_over_factors` (path_aggregate.h) tries it first, so both executors take it.
#pragma once

#include <optional>

#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// The Aggregate's rows when its shape allows it; none otherwise. Errors: those of the Aggregate,
// the query's timeout and storage failures.
ExecResult<std::optional<RowList>> aggregate_over_label(const plan::Aggregate& op, const ExecutionContext& cx);

}  // namespace korvel::exec
