// The seam through which the executor runs CALL: the query layer supplies an implementation, so
// the executor never depends on the procedures or the algorithms themselves.
#pragma once

#include <functional>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

// Takes one batch of a procedure's rows. The batch stays the caller's, who may reuse its rows for
// the next batch.
using RowBatchSink = std::function<ExecResult<void>(const std::vector<core::Row>& batch)>;

class ProcedureRunner {
 public:
  virtual ~ProcedureRunner() = default;
  // Runs the call once, with no input row: the operator's namespace, name, arguments (evaluated
  // by the procedure against an empty row) and yield items. Returns the rows after YIELD.
  virtual ExecResult<std::vector<core::Row>> run_procedure(const plan::CallProcedure& call,
                                                           const read::Snapshot& snapshot,
                                                           const Params& params) const = 0;

  // The same rows handed to `sink` in batches, in order, for a consumer that folds them as they
  // come; the first error of the call or of the sink ends it. The call's errors come before any
  // row. By default the whole list is one batch.
  virtual ExecResult<void> stream_procedure(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                            const Params& params, const RowBatchSink& sink) const {
    auto rows = run_procedure(call, snapshot, params);
    if (!rows) return std::unexpected(std::move(rows).error());
    return sink(*rows);
  }
};

}  // namespace korvel::exec
