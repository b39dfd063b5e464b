// Reading inside values: properties, subscripts, slices, membership and string predicates. Type
// mismatches give Null, never an error.
#pragma once

#include <string_view>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/expr.h"

namespace korvel::exec {

// The value stored under `key` in a Map, Node or Rel, or nullptr when there is none (an absent
// key, another kind of target, or the computed "_id" of a node or relationship).
const core::RuntimeValue* stored_property(const core::RuntimeValue& target, std::string_view key);

// Map entry, node or relationship property, or Null. The key "_id" of a node gives its id text,
// of a relationship "<src id>:<dst id>".
core::RuntimeValue property_of_value(const core::RuntimeValue& target, std::string_view key);
core::RuntimeValue property_of_value(core::RuntimeValue&& target, std::string_view key);

// List[Integer] (negative counts from the end), or Map, Node or Rel [String] as property_of_value
// reads it; Null otherwise or out of range.
core::RuntimeValue index_value(const core::RuntimeValue& target, const core::RuntimeValue& index);

// Elements [start, end) of a List; an absent or non-integer bound is 0 / the length; a negative
// one counts from the end (clamped at 0), one past the end is the length. Null for a non-list and
// for a bound that is present but Null.
core::RuntimeValue slice_list(const core::RuntimeValue& target, const core::RuntimeValue* start,
                              const core::RuntimeValue* end);

// `element IN list` in three-valued logic: Null for a non-list; true at the first item equal to
// the element; else Null when some item's equality was null, false otherwise (so an empty list
// gives false, even for a Null element).
core::RuntimeValue list_contains(const core::RuntimeValue& element, const core::RuntimeValue& list);

// STARTS WITH, ENDS WITH, CONTAINS over bytes; Null unless both sides are strings.
// STARTS WITH, ENDS WITH or CONTAINS of two texts.
bool text_predicate(cypher::StringOp op, std::string_view text, std::string_view part);

core::RuntimeValue string_predicate(cypher::StringOp op, const core::RuntimeValue& left,
                                    const core::RuntimeValue& right);

}  // namespace korvel::exec
