/*
 * Compares two values by switching on the kind of the left one and probing the right one for a
 * matching alternative, so a mismatch of kinds gives false instead of throwing. Integer and Float
 * each have a branch for the other, which keeps that mixed comparison the same when the operands
 * are swapped.
 */
#include "korvel/exec/value_equality.h"

#include <cstdint>
#include <string>

namespace korvel::exec {

using core::RuntimeKind;
using core::RuntimeValue;

bool runtime_values_equal(const RuntimeValue& a, const RuntimeValue& b) {
  const auto& l = a.value();
  const auto& r = b.value();
  // The cases rely on kind() agreeing with the alternative held in `l`; std::get would throw if
  // they differed.
  switch (a.kind()) {
    case RuntimeKind::Bool: {
      const bool* other = std::get_if<bool>(&r);
      return other != nullptr && std::get<bool>(l) == *other;
    }
    case RuntimeKind::Integer: {
      const std::int64_t x = std::get<std::int64_t>(l);
      if (const auto* other = std::get_if<std::int64_t>(&r)) return x == *other;
      // The conversion rounds beyond 2^53: Integer 9007199254740993 equals Float
      // 9007199254740992.0, although the Integers 9007199254740993 and 9007199254740992 differ.
      if (const double* other = std::get_if<double>(&r)) return static_cast<double>(x) == *other;
      return false;
    }
    case RuntimeKind::Float: {
      const double x = std::get<double>(l);
      // IEEE comparison, so 0.0 equals -0.0.
      if (const double* other = std::get_if<double>(&r)) return x == *other;
      if (const auto* other = std::get_if<std::int64_t>(&r)) return x == static_cast<double>(*other);
      return false;
    }
    case RuntimeKind::String: {
      const auto* other = std::get_if<std::string>(&r);
      return other != nullptr && std::get<std::string>(l) == *other;
    }
    case RuntimeKind::Date: {
      const auto* other = std::get_if<core::DateValue>(&r);
      return other != nullptr && std::get<core::DateValue>(l).days_ == other->days_;
    }
    case RuntimeKind::DateTime: {
      const auto* other = std::get_if<core::DateTimeValue>(&r);
      return other != nullptr && std::get<core::DateTimeValue>(l).micros_ == other->micros_;
    }
    case RuntimeKind::List: {
      const auto* other = std::get_if<core::RuntimeList>(&r);
      // The list's own operator decides here, so the Integer and Float rule above does not reach
      // the elements.
      return other != nullptr && std::get<core::RuntimeList>(l) == *other;
    }
    case RuntimeKind::Map: {
      const auto* other = std::get_if<core::RuntimeMap>(&r);
      return other != nullptr && core::maps_equal(std::get<core::RuntimeMap>(l), *other);
    }
    case RuntimeKind::Node: {
      const core::NodeValue* x = a.node_if();
      const core::NodeValue* y = b.node_if();
      return x != nullptr && y != nullptr && x->id_ == y->id_;
    }
    case RuntimeKind::Rel: {
      const core::RelValue* x = a.rel_if();
      const core::RelValue* y = b.rel_if();
      // Direction counts, as source is compared with source. Two parallel relationships of one
      // type between the same nodes compare equal.
      return x != nullptr && y != nullptr && x->edge_type_ == y->edge_type_ && x->src_ == y->src_ &&
             x->dst_ == y->dst_;
    }
    // A false result does not tell a null operand from two unequal values.
    default:  // Null, Bytes, Vector, Vector8, Path
      return false;
  }
}

}  // namespace korvel::exec
