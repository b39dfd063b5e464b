// Aggregating over a chain pattern without building its paths. An Aggregate over a chain of hops
// (see path_chain.h) whose group keys read one node of the chain (or there are none) and whose
// aggregates are count, sum, avg, min, max or collect of an expression over one node of the chain
// (count(*) too), none DISTINCT, is computed from the nodes' weights: the value of a node at one
// position is carried hop by hop to the group's node, multiplied by the number of paths that
// complete it on either side. A grouped count over one hop is so a degree per group node; a
// two-hop count the sum over middle nodes of in-degree times out-degree. collect walks the paths
// one by one in row order (path_rows.cc) without building rows.
//
// Only what is the same in every row order is computed so: counts, integer sums and averages,
// min and max over values of one kind that tie only when identical, and collect in the row order
// itself. Anything else (a float summed, values of mixed kinds, an argument or key that fails to
// evaluate) is left to the usual execution, which then gives the rows and errors it always gives.
//
// An Aggregate over a cartesian product is computed from its components alone (product_aggregate.h).
//
// Both executors call it when an Aggregate starts, before running its input. Every road of this
// folder, and the others, is listed in docs/roads.md: what it takes, what sends a query back to the
// general operators (and KORVEL_GENERAL_ONLY=1, which turns them all off), what it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// What a TopN right above the Aggregate keeps: its first `rows` rows (SKIP plus LIMIT) in the order
// of `keys`, ties in input order.
struct AggregateTop {
  const std::vector<plan::SortKey>* keys = nullptr;
  std::uint64_t rows = 0;
};

// What `parent` keeps of the rows of `child` when it is a TopN with sort keys and a LIMIT (its SKIP
// and LIMIT resolved) right above an Aggregate; none otherwise.
std::optional<AggregateTop> aggregate_top(const plan::LogicalPlan& parent, std::uint64_t skip, std::uint64_t limit,
                                          const plan::LogicalPlan& child);

// The Aggregate's rows when its shape and values allow computing it over factors; none when they
// do not (or when a row cap is set, which the usual execution checks on the intermediate rows).
// With `top`, the rows may be only some of the groups, in their usual order, as long as they hold
// every row the TopN keeps: where each group is one node and the TopN orders by counts, only the
// groups whose counts reach its last kept row are built.
// Errors: the query's timeout, storage failures, and the memory budget.
ExecResult<std::optional<RowList>> aggregate_over_factors(const plan::Aggregate& op, const ExecutionContext& cx,
                                                          const AggregateTop* top = nullptr);

}  // namespace korvel::exec
