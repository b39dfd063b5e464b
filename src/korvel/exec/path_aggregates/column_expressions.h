// Expressions that a label's coded columns can answer: ones that read a node only through its
// properties and give the same value for the same property values, so they can be evaluated once
// per distinct combination of those values instead of once per node.
#pragma once

#include <string>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/expr.h"

namespace korvel::exec {

// Whether `e` reads `node` only through its properties (collected into `properties`) and gives
// the same value for the same property values every time; other variables, the node itself, and
// calls that read a clock or a random source make it false.
// `_id` counts as such a property (kNodeIdKey, chain_inputs.h): the label's column of it holds the
// id texts, one value per node. A subscript of the node itself (n[key]) does not.
bool reads_only_properties(const cypher::Expr& e, const std::string& node, std::vector<std::string>& properties);

// Whether evaluating `e` can never fail, on any row binding the variables it reads: it is built
// only of literals, parameters present in `params`, variables, property reads, subscripts, slices,
// comparisons, boolean logic, IN, string predicates, IS NULL, CASE and list or map literals, none
// of which fails on a value of the wrong kind (they give null). Arithmetic, function calls, regular
// expressions and comprehensions may fail. A road that skips rows the general operators evaluate
// an expression on may skip only expressions that cannot fail.
bool cannot_fail(const cypher::Expr& e, const core::RuntimeMap& params);

// Whether `e` may give another value at each evaluation on the same row: it calls rand(),
// randomUUID() or a function without arguments (the clock's). A road that evaluates it once per
// node where the general operators evaluate it once per row would give other answers.
bool varies_between_evaluations(const cypher::Expr& e);

// Whether `e` is `node._id`: never null where the node is bound, so counting it counts the rows.
bool is_id_of(const cypher::Expr& e, const std::string& node);

}  // namespace korvel::exec
