/*
 * Decides whether a node's properties pass a list of predicates. eval_predicates finds each
 * property by name and hands it, or null, to predicate_matches, which settles the null tests
 * itself and judges the other operators by the order that compare_value_with_literal returns. That
 * order can be Incomparable, which satisfies no operator, so mismatched kinds and NaN fail a
 * comparison instead of raising an error.
 */
#include "korvel/read/property_predicate.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace korvel::read {

namespace {

using core::PropertyValue;
using core::StatScalar;

// Needs only operator<, and takes "neither is less" as Equal. A NaN would come out Equal that way,
// so floats go through order_floats.
template <class T>
ValueOrder order_of(const T& a, const T& b) {
  if (a < b) return ValueOrder::Less;
  if (b < a) return ValueOrder::Greater;
  return ValueOrder::Equal;
}

ValueOrder order_bytes(std::string_view a, std::string_view b) {
  // std::string_view compares through char_traits<char>, which orders as unsigned char.
  const int c = a.compare(b);
  return c < 0 ? ValueOrder::Less : c > 0 ? ValueOrder::Greater : ValueOrder::Equal;
}

// Exact order of an integer and a float, without rounding the integer to a double.
ValueOrder order_int_float(std::int64_t i, double d) {
  if (std::isnan(d)) return ValueOrder::Incomparable;
  constexpr double kTwo63 = 9223372036854775808.0;
  // 2^63 is exact as a double while the largest int64 is not, hence >= here and < below, where
  // -2^63 itself still fits. Both infinities leave through these two tests, and the cast that
  // follows stays in range.
  if (d >= kTwo63) return ValueOrder::Less;
  if (d < -kTwo63) return ValueOrder::Greater;
  const double whole = std::trunc(d);
  const auto t = static_cast<std::int64_t>(whole);
  if (i != t) return i < t ? ValueOrder::Less : ValueOrder::Greater;
  // With equal whole parts the fraction decides, and truncation toward zero gives it the sign of
  // d: 5 against 5.5 leaves 0.5, so Less; -5 against -5.5 leaves -0.5, so Greater.
  const double frac = d - whole;
  return frac > 0 ? ValueOrder::Less : frac < 0 ? ValueOrder::Greater : ValueOrder::Equal;
}

ValueOrder flip(ValueOrder o) {
  switch (o) {
    case ValueOrder::Less: return ValueOrder::Greater;
    case ValueOrder::Greater: return ValueOrder::Less;
    default: return o;
  }
}

ValueOrder order_floats(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return ValueOrder::Incomparable;
  return order_of(a, b);
}

std::optional<std::int64_t> integer_literal(const StatScalar& lit) {
  if (const auto* v = lit.get_if<std::int32_t>()) return *v;
  if (const auto* v = lit.get_if<std::int64_t>()) return *v;
  // Dates compare as their day count and timestamps as their microsecond count, with no
  // conversion, so the stored integer has to be in the literal's unit.
  if (const auto* v = lit.get_if<StatScalar::Date32>()) return v->days_;
  if (const auto* v = lit.get_if<StatScalar::TimestampMicrosUtc>()) return v->micros_;
  return std::nullopt;
}

std::optional<double> float_literal(const StatScalar& lit) {
  // Widening is exact but does not restore lost digits: a stored double 0.1 is Less than a Float32
  // literal 0.1.
  if (const auto* v = lit.get_if<float>()) return static_cast<double>(*v);
  if (const auto* v = lit.get_if<double>()) return *v;
  return std::nullopt;
}

// Integer literals a float value may meet: the plain integer kinds, not dates or timestamps.
std::optional<std::int64_t> plain_integer_literal(const StatScalar& lit) {
  if (const auto* v = lit.get_if<std::int32_t>()) return *v;
  if (const auto* v = lit.get_if<std::int64_t>()) return *v;
  return std::nullopt;
}

std::optional<std::string_view> text_literal(const StatScalar& lit) {
  if (const auto* v = lit.get_if<StatScalar::Utf8>()) return v->value_;
  if (const auto* v = lit.get_if<StatScalar::LargeUtf8>()) return v->value_;
  return std::nullopt;
}

}  // namespace

ValueOrder compare_value_with_literal(const PropertyValue& value, const StatScalar& lit) {
  switch (value.kind()) {
    case core::PropertyKind::Bool:
      if (const auto* b = lit.get_if<bool>()) return order_of(*value.get_if<bool>(), *b);
      return ValueOrder::Incomparable;
    case core::PropertyKind::I64: {
      const std::int64_t v = *value.get_if<std::int64_t>();
      if (auto i = integer_literal(lit)) return order_of(v, *i);
      if (auto d = float_literal(lit)) return order_int_float(v, *d);
      return ValueOrder::Incomparable;
    }
    case core::PropertyKind::F64: {
      const double v = *value.get_if<double>();
      if (auto d = float_literal(lit)) return order_floats(v, *d);
      // The helper takes the integer on the left, so its answer is turned round: value 5.5 with
      // literal 5 gives Less for (5, 5.5), hence Greater.
      if (auto i = plain_integer_literal(lit)) return flip(order_int_float(*i, v));
      return ValueOrder::Incomparable;
    }
    case core::PropertyKind::Str:
      if (auto t = text_literal(lit)) return order_bytes(*value.get_if<std::string>(), *t);
      return ValueOrder::Incomparable;
    case core::PropertyKind::Bytes:
      if (const auto* b = lit.get_if<std::vector<std::uint8_t>>()) {
        const auto& v = *value.get_if<core::ByteString>();
        return order_bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()),
                           std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
      }
      return ValueOrder::Incomparable;
    default:
      return ValueOrder::Incomparable;
  }
}

bool predicate_matches(const PropertyPredicate& p, const PropertyValue* value) {
  const PredicateOp op = p.kind_;
  const auto& literals = p.literals_;
  // An absent property and a stored null count alike: both pass IsNull and fail every comparison,
  // In included.
  const bool missing = value == nullptr || value->is_null();
  switch (op) {
    case PredicateOp::IsNull: return missing;
    case PredicateOp::IsNotNull: return !missing;
    default: break;
  }
  if (missing) return false;
  if (op == PredicateOp::In) {
    // An Incomparable literal is passed over, so a later one can still match; an empty list
    // matches nothing.
    for (const auto& lit : literals)
      if (compare_value_with_literal(*value, lit) == ValueOrder::Equal) return true;
    return false;
  }
  if (literals.empty()) return false;
  const ValueOrder o = compare_value_with_literal(*value, literals.front());
  switch (op) {
    case PredicateOp::Eq: return o == ValueOrder::Equal;
    case PredicateOp::Lt: return o == ValueOrder::Less;
    // Names both accepted outcomes, since "not Greater" would let Incomparable through.
    case PredicateOp::Le: return o == ValueOrder::Less || o == ValueOrder::Equal;
    case PredicateOp::Gt: return o == ValueOrder::Greater;
    case PredicateOp::Ge: return o == ValueOrder::Greater || o == ValueOrder::Equal;
    default: return false;
  }
}

bool eval_predicates(const core::PropertyMap& properties, std::span<const PropertyPredicate> predicates) {
  for (const auto& p : predicates) {
    auto it = properties.find(p.property_);
    if (!predicate_matches(p, it == properties.end() ? nullptr : &it->second)) return false;
  }
  return true;
}

}  // namespace korvel::read
