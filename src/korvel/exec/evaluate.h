// Expression evaluation: the value of one expression against one row of bindings and the query
// parameters. Pure: it reads the row and the parameters and changes neither.
#pragma once

#include <expected>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/expr.h"
#include "korvel/exec/exec_error.h"

namespace korvel::exec {

// Query parameters by name, without the "$".
using Params = core::RuntimeMap;
using EvalResult = std::expected<core::RuntimeValue, EvalError>;

// Sub-expressions are evaluated left to right, depth first, with no short-circuit of AND, OR and
// XOR; the first error ends the evaluation. Long left-deep chains of binary operators are
// evaluated along their spine without recursion. A list or map built here that would nest deeper
// than the value depth budget fails.
EvalResult evaluate(const cypher::Expr& expr, const core::Row& row, const Params& params);

}  // namespace korvel::exec
