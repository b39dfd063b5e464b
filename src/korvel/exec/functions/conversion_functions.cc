// The conversions toString, toInteger, toFloat and toBoolean. Text is read after stripping whitespace from
// both ends; text that does not have the expected shape converts to Null.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "korvel/base/ascii_text.h"
#include "korvel/exec/values/number_text.h"
#include "korvel/exec/functions/scalar_function_call.h"
#include "korvel/exec/values/text_trim.h"
#include "korvel/exec/values/value_text.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

// Truncated toward zero, saturating at the integer range; NaN and the infinities have no integer
// and give null.
RuntimeValue saturating_truncate(double f) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!std::isfinite(f)) return RuntimeValue::null();
  if (f >= kTwoTo63) return RuntimeValue::integer(std::numeric_limits<std::int64_t>::max());
  if (f <= -kTwoTo63) return RuntimeValue::integer(std::numeric_limits<std::int64_t>::min());
  return RuntimeValue::integer(static_cast<std::int64_t>(f));
}

// The text a value has in concatenation: lists, maps, graph values, dates and vectors show their
// debug form.
ScalarResult fn_tostring(ScalarCall& call) {
  const RuntimeValue& v = call.arg(0);
  if (v.is_null()) return RuntimeValue::null();
  if (v.kind() == core::RuntimeKind::String) return std::move(call.arg(0));
  return RuntimeValue::string(render_value_text(v));
}

ScalarResult fn_tointeger(ScalarCall& call) {
  const RuntimeValue& v = call.arg(0);
  switch (v.kind()) {
    case core::RuntimeKind::Bool: return RuntimeValue::integer(*v.get_if<bool>() ? 1 : 0);
    case core::RuntimeKind::Integer: return v;
    case core::RuntimeKind::Float: return saturating_truncate(*v.get_if<double>());
    case core::RuntimeKind::String: {
      const std::string_view text = trim_whitespace(*v.get_if<std::string>());
      if (const auto i = parse_integer_text(text)) return RuntimeValue::integer(*i);
      // A decimal text is truncated as its float would be: '2.9' gives 2. Digits alone that
      // overflow stay null.
      if (text.find_first_of(".eE") == std::string_view::npos) return RuntimeValue::null();
      const auto f = parse_float_text(text);
      if (!f) return RuntimeValue::null();
      return saturating_truncate(*f);
    }
    default: return RuntimeValue::null();
  }
}

ScalarResult fn_tofloat(ScalarCall& call) {
  const RuntimeValue& v = call.arg(0);
  switch (v.kind()) {
    case core::RuntimeKind::Integer: return RuntimeValue::floating(static_cast<double>(*v.get_if<std::int64_t>()));
    case core::RuntimeKind::Float: return v;
    case core::RuntimeKind::String: {
      const auto f = parse_float_text(trim_whitespace(*v.get_if<std::string>()));
      return f ? RuntimeValue::floating(*f) : RuntimeValue::null();
    }
    default: return RuntimeValue::null();
  }
}

ScalarResult fn_toboolean(ScalarCall& call) {
  const RuntimeValue& v = call.arg(0);
  switch (v.kind()) {
    case core::RuntimeKind::Bool: return v;
    case core::RuntimeKind::Integer: {
      const std::int64_t i = *v.get_if<std::int64_t>();
      return i == 0 || i == 1 ? RuntimeValue::boolean(i == 1) : RuntimeValue::null();
    }
    case core::RuntimeKind::String: {
      const std::string_view text = trim_whitespace(*v.get_if<std::string>());
      if (base::equals_ascii_lower(text, "true")) return RuntimeValue::boolean(true);
      if (base::equals_ascii_lower(text, "false")) return RuntimeValue::boolean(false);
      return RuntimeValue::null();
    }
    default: return RuntimeValue::null();
  }
}

constexpr ScalarFunctionEntry kEntries[] = {
    {"tostring", ScalarArity::kOne, fn_tostring},
    {"tointeger", ScalarArity::kOne, fn_tointeger},
    {"tofloat", ScalarArity::kOne, fn_tofloat},
    {"toboolean", ScalarArity::kOne, fn_toboolean},
};

}  // namespace

std::span<const ScalarFunctionEntry> conversion_functions() { return kEntries; }

}  // namespace korvel::exec
