// A query value read as a 32-bit float vector, for the vector functions and the vector search.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/token.h"
#include "korvel/exec/exec_error.h"

namespace korvel::exec {

// Null gives none; a List of Integer and Float elements, a Vector, or a Vector8 (dequantised as
// code x scale) gives its floats. Anything else, or a list element that is not a number, fails
// with a message naming `function_name`, at `span`.
std::expected<std::optional<core::FloatVector>, EvalError> value_as_vector(const core::RuntimeValue& value,
                                                                           std::string_view function_name,
                                                                           cypher::Span span = {});

}  // namespace korvel::exec
