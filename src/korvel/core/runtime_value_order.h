// The one ordering of query values, shared by the comparison operators, ORDER BY, and min / max.
#pragma once

#include <compare>

#include "korvel/core/runtime_value.h"

namespace korvel::core {

// A partial order: less, equivalent (equal), greater, or unordered (incomparable).
// Comparable pairs: Bool with Bool (false first); numbers with numbers (an Integer against a Float
// is converted to the nearest double; NaN on either side is unordered; -0.0 equals 0.0); String
// with String (bytes compared unsigned, a proper prefix first); Date with Date; DateTime with
// DateTime. Every other pair, any pair with a Null, and every List, Map, Node, Rel, Bytes, Vector,
// Vector8 and Path, even against itself, is unordered. Allocates nothing.
std::partial_ordering compare_runtime_values(const RuntimeValue& left, const RuntimeValue& right);

}  // namespace korvel::core
