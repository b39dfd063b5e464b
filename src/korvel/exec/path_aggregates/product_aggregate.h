// Aggregating over a cartesian product without building it. An Aggregate whose input is a tree of
// CrossProducts (with Filters anywhere above them) over independent components, whose filter
// conjuncts and aggregate arguments each read one component, and whose group keys all read one
// component (or there are none), is computed from an aggregate over each component alone:
//   count(*) is the product of the components' row counts;
//   count(x), x read from one component, is that component's count of x times the others' rows;
//   count(DISTINCT x), min(x) and max(x) are that component's own, as every value of x is met in
//   the product as often as the other components have rows, and first in the component's order.
// Grouped, the group component's groups come in the order of their value keys, as the usual
// aggregate gives them, each with the first key values met in the component's row order.
//
// Anything else (sum, avg, collect, a test across components, a component that fails to evaluate
// an argument or filter) is left to the usual execution, which then gives the rows and errors it
// always gives; so is a product with a row cap set, whose rows the usual execution counts.
#pragma once

#include <optional>

#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// The Aggregate's rows when its input is such a product and its items allow it; none otherwise.
// Errors: the query's timeout, storage failures, and the memory budget.
ExecResult<std::optional<RowList>> aggregate_over_product(const plan::Aggregate& op, const ExecutionContext& cx);

}  // namespace korvel::exec
