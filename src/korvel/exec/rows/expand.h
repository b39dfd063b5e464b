// Expand and OptionalExpand in the read executor.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

// The hop bounds of a variable-length step once its parameters are resolved.
struct HopRange {
  std::uint32_t min = 1;
  std::uint32_t max = 1;
};

// Absent without a range. A parameter bound must be a non-negative integer; one above the 32-bit
// range means no upper bound.
ExecResult<std::optional<HopRange>> resolve_var_length_range(const std::optional<plan::VarLength>& var_length,
                                                             const Params& params);

// One row per path from each input row's source within the hop range, breadth-first. Edge
// properties are read only when the relationship or the path variable is in `referenced`. A null
// source, or a null back-referenced target, gives no row (the padded row under OPTIONAL).
ExecResult<RowList> expand_rows(RowList rows, const plan::Expand& op, const read::Snapshot& snapshot,
                                const Params& params, const std::set<std::string>& referenced,
                                std::optional<std::uint64_t> output_limit = std::nullopt);

}  // namespace korvel::exec
