// The nesting budget of values built while evaluating expressions. It matches the budget of the
// parameter conversion and of stored JSON, so every value a query holds nests at most this deep,
// and copying, comparing and destroying one stays within a bounded stack.
#pragma once

#include <cstddef>

#include "korvel/core/json_reader.h"
#include "korvel/core/runtime_value.h"

namespace korvel::exec {

inline constexpr std::size_t kValueDepthBudget = core::kJsonDepthBudget;

// True when `value` holds more than `levels` levels of containers (lists, maps, nodes,
// relationships and paths each count as one level; a scalar has none). Stops descending as soon
// as the answer is known, so it never recurses more than `levels` + 1 deep.
bool value_deeper_than(const core::RuntimeValue& value, std::size_t levels);

}  // namespace korvel::exec
