// Counting a label's nodes without reading them. An Aggregate whose only aggregates are count(*)
// or count of the scanned node (never null), each without DISTINCT and with no grouping key, over
// a scan of one label is the number of the label's live nodes that pass the scan's tests: it reads
// their ids and the coded columns of the tested properties, which the cache keeps for the chain
// aggregates too, and tests each distinct value once.
//
// `aggregate_over_factors` (path_aggregate.h) tries it first, so both executors give the row the
// usual execution gives.
#pragma once

#include <optional>

#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// The Aggregate's one row when its shape allows it; none otherwise. Errors: the query's timeout
// and storage failures.
ExecResult<std::optional<RowList>> count_label_nodes(const plan::Aggregate& op, const ExecutionContext& cx);

}  // namespace korvel::exec
