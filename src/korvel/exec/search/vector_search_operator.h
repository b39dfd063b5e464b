// The VectorSearch plan operator: its query expression, LIMIT and the optional "__vector_ef"
// parameter handed to the exact vector search.
#pragma once

#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

// `search_name` names a declared vector index, which gives the label, property and metric; the
// rows bind the operator's node and score variables. `search_option` and `search_flag` are carried
// by the plan but change nothing in an exact search.
ExecResult<std::vector<core::Row>> execute_vector_search(const plan::VectorSearch& op, const read::Snapshot& snapshot,
                                                         const Params& params);

}  // namespace korvel::exec
