// Runs `RETURN <expression>` texts for the scalar function tests: parses the text and evaluates
// its expression. Only constant expressions are needed here: literals, list and map literals,
// negation, parameters and (nested) function calls, which go through call_scalar_function with
// their dotted, lower-cased name and their span.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/exec_error.h"

namespace korvel::exec::testing {

// The value of the first RETURN item of `query`, or the evaluation error. A parse failure fails
// the calling test.
std::expected<core::RuntimeValue, EvalError> run_return(std::string_view query, const core::RuntimeMap& params);

}  // namespace korvel::exec::testing
