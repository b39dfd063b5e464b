/*
 * Builds an owned float vector from a runtime value, choosing the conversion by kind. The result
 * has three outcomes that callers must tell apart: an error, a success without a vector (null
 * input), and a success with one, which an empty list also gives.
 */
#include "korvel/exec/values/vector_value.h"

#include <fmt/format.h>

#include <cstdint>

namespace korvel::exec {

std::expected<std::optional<core::FloatVector>, EvalError> value_as_vector(const core::RuntimeValue& value,
                                                                           std::string_view function_name,
                                                                           cypher::Span span) {
  switch (value.kind()) {
    case core::RuntimeKind::Null: return std::nullopt;
    case core::RuntimeKind::List: {
      const auto& list = *value.get_if<core::RuntimeList>();
      core::FloatVector out;
      out.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        // A null element is neither an integer nor a double, so [1, 2.5, null] fails at index 2
        // and the floats gathered so far are dropped.
        if (const auto* n = list[i].get_if<std::int64_t>()) {
          // A float holds integers exactly only up to 2^24, so 16777217 becomes 16777216.
          out.push_back(static_cast<float>(*n));
        } else if (const auto* f = list[i].get_if<double>()) {
          out.push_back(static_cast<float>(*f));
        } else {
          return std::unexpected(EvalError{fmt::format("{}: vector elements must be numeric; got {} at index {}",
                                                       function_name, list[i].type_name(), i),
                                           span});
        }
      }
      return out;
    }
    case core::RuntimeKind::Vector: return *value.get_if<core::FloatVector>();
    case core::RuntimeKind::Vector8: {
      const auto& v8 = *value.get_if<core::Int8Vector>();
      core::FloatVector out;
      out.reserve(v8.codes_.size());
      // A code of -4 with a scale of 0.5 becomes -2.0.
      for (const std::int8_t code : v8.codes_) out.push_back(static_cast<float>(code) * v8.scale_);
      return out;
    }
    default:
      return std::unexpected(
          EvalError{fmt::format("{} requires vectors; got {}", function_name, value.type_name()), span});
  }
}

}  // namespace korvel::exec
