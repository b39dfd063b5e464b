// Cypher equality: what `=`, `<>`, IN and the simple CASE compare with.
#pragma once

#include <optional>

#include "korvel/core/runtime_value.h"

namespace korvel::exec {

// Three-valued equality; nullopt stands for null. A Null on either side gives null. Bool, String,
// Date and DateTime equal their own kind by value; an Integer equals an Integer, or a Float when
// its conversion to a double is IEEE-equal (so NaN equals nothing). Two lists of the same length,
// or two maps with the same keys, compare pair by pair: one unequal pair makes them unequal, else
// a null pair makes the answer null, else they are equal ([1] = [1.0] is true, [null] = [null] is
// null). Paths compare element by element, as lists do. Nodes compare by id only, relationships by
// type and endpoints only. Every other pair is unequal, equal Bytes, Vector and Vector8 values
// included.
std::optional<bool> cypher_equals(const core::RuntimeValue& a, const core::RuntimeValue& b);

// Whether `cypher_equals` is true: what a filter on equality keeps.
inline bool runtime_values_equal(const core::RuntimeValue& a, const core::RuntimeValue& b) {
  return cypher_equals(a, b) == true;
}

}  // namespace korvel::exec
