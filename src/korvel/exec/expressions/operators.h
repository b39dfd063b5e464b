// The unary and binary operators of expressions, applied to evaluated operands.
#pragma once

#include <expected>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/expr.h"
#include "korvel/exec/exec_error.h"
#include "korvel/exec/expressions/operand.h"

namespace korvel::exec {

// NOT: Bool negated, else Null. Negation: Integer 0 - x (the most negative integer fails with
// "integer overflow"), Float with its sign flipped, else Null. Errors carry `span`.
std::expected<core::RuntimeValue, EvalError> eval_unary(cypher::UnaryOp op, const core::RuntimeValue& operand,
                                                         cypher::Span span);

// AND / OR / XOR in three-valued logic (a non-boolean is unknown); every other operator gives Null
// for a Null operand first. = and <> are three-valued (null inside lists and maps can make them
// null); < <= > >= are null for pairs without an order and false against a NaN. Integer results
// outside the 64-bit range fail with "integer overflow"; an integer / or % by the Integer 0 fails
// with "integer division by zero", while a float operand divides as IEEE; % is Euclidean on
// integers and fmod on floats; ^ is always a Float. `left` is consumed: an owned string or list on
// the left is extended in place. Errors carry `span`.
std::expected<core::RuntimeValue, EvalError> eval_binary(cypher::BinaryOp op, Operand left,
                                                          const core::RuntimeValue& right, cypher::Span span);

}  // namespace korvel::exec
