// Expressions that a label's coded columns can answer: ones that read a node only through its
// properties and give the same value for the same property values, so they can be evaluated once
// per distinct combination of those values instead of once per node.
#pragma once

#include <string>
#include <vector>

#include "korvel/cypher/expr.h"

namespace korvel::exec {

// Whether `e` reads `node` only through its properties (collected into `properties`) and gives
// the same value for the same property values every time; other variables, the node itself, and
// calls that read a clock or a random source make it false.
bool reads_only_properties(const cypher::Expr& e, const std::string& node, std::vector<std::string>& properties);

}  // namespace korvel::exec
