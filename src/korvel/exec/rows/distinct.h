// De-duplication of rows for DISTINCT, the distinct step of a projection, and UNION.
#pragma once

#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/exec_error.h"

namespace korvel::exec {

// Keeps the first occurrence of every row, in input order, so an ordering made before it
// survives. Rows are hashed on their row keys and a duplicate is confirmed structurally: an
// integer never equals a float, 0.0 equals -0.0, a NaN equals a NaN of the same key (as grouping
// puts them in one group), and two nodes with one id collapse only when their labels and
// properties agree too.
ExecResult<std::vector<core::Row>> distinct_rows(std::vector<core::Row> rows);

}  // namespace korvel::exec
