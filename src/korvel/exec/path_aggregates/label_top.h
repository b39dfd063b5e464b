// ORDER BY ... LIMIT over the scan of one label, answered from the label's coded columns
// (label_scan_tests.h): a TopN with sort keys and a limit, over a NodeScan of one label (Filters
// between that read the node only through its properties) whose node the plan reads only through
// named properties, and whose keys read the node only through properties too. Each key is
// evaluated once per distinct combination of the values it reads; the nodes are ranked by the keys
// under the order ORDER BY uses, ties in scan order, and only the rows kept are built, each holding
// just the listed properties, as the scan would give them. Rows, their order and errors are those
// of the usual TopN.
#pragma once

#include <cstdint>
#include <optional>

#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// The TopN's rows after `skip` and `limit` when its shape allows it; none otherwise (also under a
// row cap, which the usual execution checks on the scan's rows, or inside a subplan). Errors:
// those of its keys and Filters, the query's timeout and storage failures.
ExecResult<std::optional<RowList>> top_over_label(const plan::TopN& op, std::uint64_t skip, std::uint64_t limit,
                                                  const ExecutionContext& cx);

}  // namespace korvel::exec
