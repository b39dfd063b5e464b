// The write executor: runs a plan holding write operators against the writer session, staging
// every write into the session's pending batch as it happens. Reads inside the plan see the
// query's own staged writes. It never commits; the pipeline commits or rolls back afterwards.
#pragma once

#include <memory>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/exec/procedure_runner.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/store_handle.h"
#include "korvel/storage/writer_session.h"

namespace korvel::exec {

// What a write query runs against. The caller holds the session lock for the whole call.
struct WriteTarget {
  storage::WriterSession& session;
  const read::StoreHandle& store;
  std::shared_ptr<read::CacheSet> caches;  // for reads of committed data; may be null
  const ProcedureRunner* procedures = nullptr;
};

// The rows of `plan`, or the first error. Writes staged before an error stay staged: undoing them
// is the caller's (see WriterSession::rollback_to).
ExecResult<std::vector<core::Row>> execute_write(const plan::LogicalPlan& plan, const WriteTarget& target,
                                                 const Params& params);

}  // namespace korvel::exec
