// Cypher equality: what `=`, `<>`, IN and the simple CASE compare with.
#pragma once

#include "korvel/core/runtime_value.h"

namespace korvel::exec {

// False when either side is Null. Bool, String, Date and DateTime equal their own kind by value;
// an Integer equals an Integer, or a Float when its conversion to a double is IEEE-equal (so NaN
// equals nothing). Lists compare element by element structurally ([1] = [1.0] is false, [null] =
// [null] is true) and maps structurally; nodes by id only; relationships by type and endpoints
// only. Every other pair is unequal, equal Bytes, Vector, Vector8 and Path values included.
bool runtime_values_equal(const core::RuntimeValue& a, const core::RuntimeValue& b);

}  // namespace korvel::exec
