// Counting the paths of a chain pattern without building them. An Aggregate whose only aggregates
// are count(*) (or count of a node of the chain), with no grouping key, over a chain
//   NodeScan(n0) -> Expand(n0->n1) -> ... -> Expand(n[k-1]->nk), with Filters anywhere between,
// is answered from the edges of each hop's types: every node that passes its labels and filters
// gets a weight, the number of qualifying partial paths ending at it, and each hop adds its source's
// weight to its target. A two-hop count is so the sum over middle nodes of in-degree times
// out-degree, with the endpoints' filters applied as filtered degrees. Relationship uniqueness
// (the `r1 <> r2` tests lowering adds) is honoured by inclusion and exclusion over the walks that
// use one edge on several hops, where the hops that must differ lie within three consecutive hops;
// chains where they spread further run as usual.
//
// `aggregate_over_factors` (path_aggregate.h) tries it first, before the Aggregate's input runs,
// so both executors give the same row, which is the row the usual execution gives: a count never
// depends on row order.
#pragma once

#include <optional>

#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// The Aggregate's rows when its shape allows counting over factors; none when it does not (or when
// a row cap is set, which the usual execution checks on the intermediate rows, or when a filter
// fails to evaluate on some node, which the usual execution may or may not meet). Errors:
// the query's timeout, storage failures, and the memory budget.
ExecResult<std::optional<RowList>> count_paths_over_factors(const plan::Aggregate& op, const ExecutionContext& cx);

}  // namespace korvel::exec
