// An Aggregate straight over a CALL, folded batch by batch as the procedure hands its rows over,
// so that a million-row result is never held as one list. Both read executors take it.
#pragma once

#include <optional>

#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

// The Aggregate's rows, or nothing when its input is no CallProcedure (or no runner is given), in
// which case the executor runs the input as usual. With `cap_input` the procedure's rows are
// checked against the row cap, as the row executor checks every operator's output.
ExecResult<std::optional<RowList>> aggregate_streamed(const plan::Aggregate& op, const ExecutionContext& cx,
                                                      bool cap_input);

}  // namespace korvel::exec
