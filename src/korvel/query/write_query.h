// The write branch of the pipeline: run a plan that writes, then commit the session's batch.
#pragma once

#include <vector>

#include "korvel/exec/procedure_runner.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/query/run_cypher.h"

namespace korvel::query {

// Runs `plan` with the write executor and commits the whole pending batch, writes that earlier
// calls staged included. When the query fails, is cancelled, or its commit fails, only what this
// query staged is dropped: earlier staged writes stay pending, as they were.
QueryResult<std::vector<core::Row>> run_write_plan(const QueryTarget& target, const plan::LogicalPlan& plan,
                                                   const core::RuntimeMap& params,
                                                   const exec::ProcedureRunner* procedures);

}  // namespace korvel::query
