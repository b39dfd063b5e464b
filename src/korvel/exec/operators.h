// The unary and binary operators of expressions, applied to evaluated operands.
#pragma once

#include <expected>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/expr.h"
#include "korvel/exec/exec_error.h"
#include "korvel/exec/operand.h"

namespace korvel::exec {

// NOT: Bool negated, else Null. Negation: Integer 0 - x wrapping (the most negative integer stays
// itself), Float with its sign flipped, else Null.
core::RuntimeValue eval_unary(cypher::UnaryOp op, const core::RuntimeValue& operand);

// AND / OR / XOR in three-valued logic (a non-boolean is unknown); every other operator gives Null
// for a Null operand first. Integer + - * wrap around; / and % by the Integer 0 fail with "integer
// division by zero"; % is Euclidean on integers and fmod on floats; ^ is always a Float. `left` is
// consumed: an owned string or list on the left is extended in place. Errors carry `span`.
std::expected<core::RuntimeValue, EvalError> eval_binary(cypher::BinaryOp op, Operand left,
                                                          const core::RuntimeValue& right, cypher::Span span);

}  // namespace korvel::exec
