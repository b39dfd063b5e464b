// search.vector, search.bm25 and search.hybrid: the options of the single map argument checked
// in a fixed order, the legs run (dense first), hybrid results fused, rows of `node` and `score`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/procedures/fusion.h"
#include "korvel/read/snapshot.h"

namespace korvel::procedures {

// The procedure names of the `search` namespace, without it.
std::vector<std::string_view> search_procedure_names();

exec::ExecResult<std::vector<core::Row>> run_search_procedure(const plan::CallProcedure& call,
                                                              const read::Snapshot& snapshot,
                                                              const exec::Params& params);

// The cells of the columns `node` and `score` of the vector leg's rows (null where a row lacks one).
std::vector<core::RuntimeList> node_score_cells(std::vector<core::Row> rows);

// The (node id, score) pairs of the vector leg's rows; a row without a Node under `node` or a
// number under `score` is left out.
ScoredIds scored_ids_from_rows(const std::vector<core::Row>& rows);

}  // namespace korvel::procedures
