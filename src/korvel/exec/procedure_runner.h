// The seam through which the executor runs CALL: the query layer supplies an implementation, so
// the executor never depends on the procedures or the algorithms themselves.
#pragma once

#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

class ProcedureRunner {
 public:
  virtual ~ProcedureRunner() = default;
  // Runs the call once, with no input row: the operator's namespace, name, arguments (evaluated
  // by the procedure against an empty row) and yield items. Returns the rows after YIELD.
  virtual ExecResult<std::vector<core::Row>> run_procedure(const plan::CallProcedure& call,
                                                           const read::Snapshot& snapshot,
                                                           const Params& params) const = 0;
};

}  // namespace korvel::exec
