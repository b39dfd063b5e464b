// How values order: what the comparison operators see, and the one total order of ORDER BY, min
// and max.
#pragma once

#include <cstdint>

#include "korvel/core/runtime_value.h"

namespace korvel::exec {

// The outcome of comparing two values with `<`, `<=`, `>` or `>=`.
enum class Comparison : std::uint8_t {
  kLess,
  kEqual,
  kGreater,
  kUnordered,  // a NaN against a number: every comparison is false
  kNull,       // no order between the two: every comparison is null
};

// Null when either side is Null or the kinds do not compare. Scalars compare as
// `compare_runtime_values` orders them; a NaN against a number is unordered. Two lists compare
// element by element, the first pair that is not equal deciding (so a null pair there makes the
// result null), and where one list is a prefix of the other the shorter is less.
Comparison compare_values(const core::RuntimeValue& a, const core::RuntimeValue& b);

// The total order of ORDER BY, min and max, ascending: negative, zero or positive. Kinds come in
// the order maps, nodes, relationships, lists, paths, byte strings, vectors, date-times, dates,
// strings, booleans, numbers, and null last. Within a kind: maps by their sorted keys, then by the
// values in key order; nodes by id; relationships by type, then source and destination id; lists
// and paths element by element in this order, a prefix first; byte strings and strings by their
// bytes; vectors element by element; numbers by exact value, an integer and an equal float tied,
// NaN above every other number.
int order_values(const core::RuntimeValue& a, const core::RuntimeValue& b);

}  // namespace korvel::exec
