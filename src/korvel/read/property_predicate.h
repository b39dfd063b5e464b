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
#include "korvel/table/node_scan.h"

namespace korvel::read {

// The predicate record is the one the node-table scan prunes row groups with.
using PropertyPredicate = table::PropertyPredicate;
using PredicateOp = table::PropertyPredicate::Kind;

inline PropertyPredicate compare_predicate(PredicateOp op, std::string property, core::StatScalar literal) {
  return PropertyPredicate{std::move(property), op, {std::move(literal)}};
}
inline PropertyPredicate is_null_predicate(std::string property) {
  return PropertyPredicate{std::move(property), PredicateOp::IsNull, {}};
}
inline PropertyPredicate is_not_null_predicate(std::string property) {
  return PropertyPredicate{std::move(property), PredicateOp::IsNotNull, {}};
}
inline PropertyPredicate in_predicate(std::string property, std::vector<core::StatScalar> literals) {
  return PropertyPredicate{std::move(property), PredicateOp::In, std::move(literals)};
}

enum class ValueOrder : std::uint8_t { Less, Equal, Greater, Incomparable };

// The value on the left. Bool with Bool; integers (I64 against Int32, Int64, Date32 and
// TimestampMicrosUtc literals) and floats (F64 against Float32 and Float64) with each other across
// kinds by numeric value; Str with Utf8 and LargeUtf8 and Bytes with Binary by unsigned bytes.
// Every other pairing, and a NaN on either side, is Incomparable.
ValueOrder compare_value_with_literal(const core::PropertyValue& value, const core::StatScalar& literal);

// `value` is null when the property is missing.
bool predicate_matches(const PropertyPredicate& predicate, const core::PropertyValue* value);

// True when every predicate passes on `properties` (a missing property acts as Null); stops at the
// first failure. An empty list passes.
bool eval_predicates(const core::PropertyMap& properties, std::span<const PropertyPredicate> predicates);

}  // namespace korvel::read
