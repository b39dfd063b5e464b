// The factorised read executor: runs a read-only plan operator at a time like the row executor,
// but passes batches of factorised rows between operators. Extending operators (lookups under a
// row, Expand, the probe side of HashJoin, CrossProduct) append only the new bindings to their
// input; narrowing ones (Filter, the semi-joins) shorten its selection; every other operator
// materialises rows, does what the row executor does, and builds a fresh batch. Correlated
// subplans run on the row executor.
#pragma once

#include <set>
#include <string>

#include "korvel/exec/factorised/factorised_batch.h"
#include "korvel/exec/procedure_runner.h"

namespace korvel::exec {

// The batch of `plan`. `outer` is the row of an enclosing correlated operator (null at the top);
// `referenced` is `collect_referenced_variables` of the whole plan. Every operator checks the
// deadline before it starts; the row cap is tested on cross products, hash-join build sides,
// UNWIND output and inside Expand.
ExecResult<FactorizedBatch> execute_factorized(const plan::LogicalPlan& plan, const read::Snapshot& snapshot,
                                               const Params& params, const core::Row* outer,
                                               const std::set<std::string>& referenced,
                                               const ProcedureRunner* procedures = nullptr);

// The rows of a whole read query on the factorised executor: the final rows count against the
// row cap, and running out of memory is an execution error rather than the end of the process.
ExecResult<RowList> execute_factorized_rows(const plan::LogicalPlan& plan, const read::Snapshot& snapshot,
                                            const Params& params, const ProcedureRunner* procedures = nullptr);

}  // namespace korvel::exec
