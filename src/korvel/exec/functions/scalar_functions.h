// The scalar functions a query can call: `call_scalar_function` gives the value of one call once
// its arguments are evaluated.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/token.h"
#include "korvel/exec/exec_error.h"

namespace korvel::exec {

// `name` is the call's dotted name parts joined; ASCII letters are compared without case, so
// toLower, TOLOWER and tolower are one function. Aggregates never reach here: under their names a
// call is an unknown function. Every failure carries `span`, the span of the call.
std::expected<core::RuntimeValue, EvalError> call_scalar_function(std::string_view name,
                                                                  std::vector<core::RuntimeValue> arguments,
                                                                  cypher::Span span);

// The names a query can call, lower case and ascending; the planner's internal helpers (named
// with a leading "__") are left out.
std::vector<std::string_view> scalar_function_names();

}  // namespace korvel::exec
