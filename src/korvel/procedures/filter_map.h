// The `filter` option of the vector searches: a map from property name to a condition, compiled
// into one boolean expression over the variable `node`. Values become literals of the tree (never
// query text), so the evaluator matches them with the comparison rules of every other expression.
#pragma once

#include <optional>
#include <string_view>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/expr.h"
#include "korvel/exec/exec_error.h"

namespace korvel::procedures {

// Nothing without a filter. A scalar condition is `node.p = v`, a list `node.p IN [...]`, a
// condition map one comparison per operator (eq, ne, gt, gte, lt, lte, in; ASCII case ignored);
// properties ascending, then operators ascending, all joined by AND, left-deep.
exec::ExecResult<std::optional<cypher::Expr>> parse_filter_map(const core::RuntimeValue* filter);

// One operand as a literal: a boolean, integer, float, string or (nested) list of them.
exec::ExecResult<cypher::Expr> filter_value_expr(const core::RuntimeValue& value);

// node.<name>, the name exactly as given.
cypher::Expr node_property_expr(std::string_view name);

}  // namespace korvel::procedures
