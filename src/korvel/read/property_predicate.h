// Tests of one node property against typed literals, pushed down into label scans so nodes are
// filtered while they are read. They compare as the query executor does: an integer and a float
// compare by numeric value (5 = 5.0), and a NaN on either side makes every comparison false.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/core/table_stats.h"

namespace korvel::read {

enum class PredicateOp : std::uint8_t { Eq, Lt, Le, Gt, Ge, IsNull, IsNotNull, In };

struct PropertyPredicate {
  PredicateOp op = PredicateOp::Eq;
  std::string property;
  // One literal for the comparisons, none for the null tests, the list for In.
  std::vector<core::StatScalar> literals;

  static PropertyPredicate compare(PredicateOp op, std::string property, core::StatScalar literal) {
    return {op, std::move(property), {std::move(literal)}};
  }
  static PropertyPredicate is_null(std::string property) { return {PredicateOp::IsNull, std::move(property), {}}; }
  static PropertyPredicate is_not_null(std::string property) {
    return {PredicateOp::IsNotNull, std::move(property), {}};
  }
  static PropertyPredicate in(std::string property, std::vector<core::StatScalar> literals) {
    return {PredicateOp::In, std::move(property), std::move(literals)};
  }

  // `value` is none when the property is missing.
  bool matches(const core::PropertyValue* value) const;

  friend bool operator==(const PropertyPredicate&, const PropertyPredicate&) = default;
};

enum class ValueOrder : std::uint8_t { Less, Equal, Greater, Incomparable };

// The value on the left. Bool with Bool; integers (I64 against Int32, Int64, Date32 and
// TimestampMicrosUtc literals) and floats (F64 against Float32 and Float64) with each other across
// kinds by numeric value; Str with Utf8 and LargeUtf8 and Bytes with Binary by unsigned bytes.
// Every other pairing, and a NaN on either side, is Incomparable.
ValueOrder compare_value_with_literal(const core::PropertyValue& value, const core::StatScalar& literal);

// True when every predicate passes on `properties` (a missing property acts as Null); stops at the
// first failure. An empty list passes.
bool eval_predicates(const core::PropertyMap& properties, std::span<const PropertyPredicate> predicates);

}  // namespace korvel::read
