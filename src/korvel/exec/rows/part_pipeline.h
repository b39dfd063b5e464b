// An Aggregate, a projection, a Distinct or a TopN with a LIMIT over a chain of operators that each
// turn one row into rows of its own (Expand, Filter, Project, and the probe of a HashJoin whose build
// side runs first, whole): the chain runs over its source's rows a part at a time, and each part's
// rows reach the operator on top (the sink) before the next part is expanded. The rows between the
// operators never exist all at once, so an aggregate over millions of paths holds its groups and one
// part, a DISTINCT its distinct rows and one part, a TopN its first rows and one part.
//
// The rows reach the sink in the order the whole run gives them, so groups, distinct rows, rows
// kept, their order and every aggregate are the same. Errors too: the operators of the chain other
// than the hops cannot fail (so no part meets an error another part would have met first), nor can
// a projection's items or a TopN's keys, an aggregate keeps its own errors until the end
// (aggregate_run.h), and a hop's range is resolved when its first part comes, or at the end where
// none came, in the chain's order.
#pragma once

#include <optional>
#include <vector>

#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

struct PartPipeline {
  const plan::LogicalPlan* source = nullptr;    // runs as the sink's last child
  std::vector<const plan::LogicalPlan*> steps;  // from the source up, each over the one before
  // The build side of a HashJoin among the steps (whose probe side is the chain below it): runs as
  // the sink's first child, and each part's rows are probed against its table.
  const plan::LogicalPlan* build = nullptr;
  // Set by the caller when the run scans the source itself (not a child of the sink): where the
  // label's columns answer the scan and its Filters, each part's rows are then built on the thread
  // that runs the part.
  bool scans_source = false;
};

// Whether `source` is a label's scan, under Filters or not, that a run may scan itself.
bool scans_in_parts(const plan::LogicalPlan& source);

// The chain under `sink` (an Aggregate, a Project, a Distinct, or a TopN whose keys cannot fail),
// when it holds a hop and
// every step qualifies (at most one HashJoin, without residual, whose keys cannot fail, entered by
// its probe side); none under a row cap (which counts each operator's whole output), for a
// Filter right over a scan of a label (which its columns answer) and where the general operators
// alone run.
std::optional<PartPipeline> part_pipeline(const plan::LogicalPlan& sink, const Params& params);

// The sink's rows from its source's rows (none when it scans the source itself), and the join's
// build rows where the steps hold a join.
// Under a TopN, its first `top_rows` rows in its order (its SKIP and LIMIT together), still to be paged.
ExecResult<RowList> run_part_pipeline(const plan::LogicalPlan& sink, const PartPipeline& pipeline, RowList source_rows,
                                      RowList build_rows, std::uint64_t top_rows, const ExecutionContext& cx);

}  // namespace korvel::exec
