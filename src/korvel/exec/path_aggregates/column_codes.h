// Dictionary codes of one property column of a label: a code per node, the distinct values by
// code in the order their first nodes come.
#pragma once

#include <cstddef>

#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/read/label_scan_columns.h"

namespace korvel::exec {

// The codes of `scanned` over `nodes` rows (no value anywhere for none). Two values share a code
// when they are of one kind and equal (floats by their bits, so the two zeros stay apart); a
// column holding a value of a kind without codes (a list, a map, bytes, a vector) is not coded.
// The scanned values are moved into the column.
LabelColumn code_column(std::size_t nodes, read::ScannedPropertyColumn* scanned);

}  // namespace korvel::exec
