/*
 * Ranks two query values by switching on the left one's kind and probing the right one for a
 * payload it can be compared with, so a new comparable pair of different kinds needs a branch
 * under both kinds.
 */
#include "korvel/core/runtime_value_order.h"

#include <string_view>

namespace korvel::core {

std::partial_ordering compare_runtime_values(const RuntimeValue& left, const RuntimeValue& right) {
  const auto& l = left.value();
  const auto& r = right.value();
  switch (left.kind()) {
    case RuntimeKind::Bool:
      if (const bool* b = std::get_if<bool>(&r)) return std::get<bool>(l) <=> *b;
      return std::partial_ordering::unordered;
    case RuntimeKind::Integer: {
      const std::int64_t a = std::get<std::int64_t>(l);
      if (const auto* b = std::get_if<std::int64_t>(&r)) return a <=> *b;
      // Large integers round here: 9007199254740993 becomes 9007199254740992.0 and so equals that
      // Float, although the branch above keeps the two Integers apart.
      if (const double* b = std::get_if<double>(&r)) return static_cast<double>(a) <=> *b;
      return std::partial_ordering::unordered;
    }
    case RuntimeKind::Float: {
      const double a = std::get<double>(l);
      if (const double* b = std::get_if<double>(&r)) return a <=> *b;
      // Converts the same side as the Integer case does, so swapping the operands exactly reverses
      // the result.
      if (const auto* b = std::get_if<std::int64_t>(&r)) return a <=> static_cast<double>(*b);
      return std::partial_ordering::unordered;
    }
    case RuntimeKind::String:
      if (const auto* b = std::get_if<std::string>(&r)) {
        // char_traits<char> compares as unsigned bytes.
        return std::string_view(std::get<std::string>(l)) <=> std::string_view(*b);
      }
      return std::partial_ordering::unordered;
    case RuntimeKind::Date:
      if (const auto* b = std::get_if<DateValue>(&r)) return std::get<DateValue>(l).days_ <=> b->days_;
      return std::partial_ordering::unordered;
    case RuntimeKind::DateTime:
      if (const auto* b = std::get_if<DateTimeValue>(&r)) return std::get<DateTimeValue>(l).micros_ <=> b->micros_;
      return std::partial_ordering::unordered;
    default:
      return std::partial_ordering::unordered;
  }
}

}  // namespace korvel::core
