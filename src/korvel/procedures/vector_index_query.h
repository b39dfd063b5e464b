// db.index.vector.queryNodes(indexName, k, queryVector [, {ef, filter}]): an exact vector search
// over the label, property and metric of a declared vector index.
#pragma once

#include <string_view>
#include <vector>

#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/snapshot.h"

namespace korvel::procedures {

// The procedure names of the `db.index.vector` namespace, without it.
std::vector<std::string_view> vector_index_procedure_names();

exec::ExecResult<std::vector<core::Row>> run_vector_index_query(const plan::CallProcedure& call,
                                                                const read::Snapshot& snapshot,
                                                                const exec::Params& params);

}  // namespace korvel::procedures
