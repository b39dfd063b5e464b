// The aggregate functions a projection may call: the planner moves them into the aggregation
// operator, so they are never scalar functions.
#pragma once

#include <string_view>
#include <vector>

namespace korvel::plan {

// Lower case, ascending.
std::vector<std::string_view> aggregate_function_names();

}  // namespace korvel::plan
