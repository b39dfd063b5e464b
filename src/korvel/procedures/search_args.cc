/*
 * Turns the evaluated map argument of a search call into typed values. A caller first obtains the
 * map, then reads each key through a helper that looks it up and checks its type, giving either a
 * value or an argument error with the caller's wording. Two helpers signal differently: the plain
 * lookup returns a null pointer for a missing key, and the vector reader returns an empty
 * optional, leaving the message to the caller.
 */
#include "korvel/procedures/search_args.h"

#include <fmt/format.h>

#include <limits>

#include "korvel/base/ascii_text.h"
#include "korvel/procedures/procedure_call.h"

namespace korvel::procedures {

exec::ExecResult<core::RuntimeMap> single_map_arg(std::string_view display_name,
                                                  const std::vector<cypher::Expr>& arguments,
                                                  const exec::Params& params) {
  if (arguments.size() != 1)
    return std::unexpected(make_arg_error(fmt::format("{} requires one map argument", display_name)));
  auto value = exec::evaluate(arguments[0], core::Row{}, params);
  // An evaluation failure is passed on as its own error, not reworded as a wrong argument.
  if (!value) return std::unexpected(exec::ExecError(std::move(value).error()));
  auto* map = value->get_if<core::RuntimeMap>();
  if (!map) return std::unexpected(make_arg_error(fmt::format("{} expects a single map argument", display_name)));
  // `map` points into the local `value`, so the contents are moved out before that goes away.
  return std::move(*map);
}

exec::ExecResult<core::VectorMetric> parse_metric_arg(const core::RuntimeValue* value) {
  if (!value) return core::VectorMetric::Cosine;
  const auto* text = value->get_if<std::string>();
  if (!text) return std::unexpected(make_arg_error("`metric` must be a string"));
  // The lowered name is also what the error below shows, so `Manhattan` is reported as
  // `manhattan`.
  const std::string name = base::ascii_lower(*text);
  if (name == "cosine") return core::VectorMetric::Cosine;
  if (name == "dot" || name == "dot_product") return core::VectorMetric::Dot;
  if (name == "euclidean" || name == "l2") return core::VectorMetric::Euclidean;
  return std::unexpected(make_arg_error(fmt::format("unknown metric `{}` (cosine|dot|euclidean)", name)));
}

std::optional<core::FloatVector> vector_arg(const core::RuntimeValue& value) {
  if (const auto* floats = value.get_if<core::FloatVector>()) return *floats;
  // Each code is scaled back to a float: code 64 with scale 0.5 becomes 32.0.
  if (const auto* codes = value.get_if<core::Int8Vector>()) {
    core::FloatVector out;
    out.reserve(codes->codes_.size());
    for (const std::int8_t code : codes->codes_) out.push_back(static_cast<float>(code) * codes->scale_);
    return out;
  }
  const auto* list = value.get_if<core::RuntimeList>();
  if (!list) return std::nullopt;
  core::FloatVector out;
  out.reserve(list->size());
  for (const auto& element : *list) {
    if (const auto* n = element.get_if<std::int64_t>()) {
      out.push_back(static_cast<float>(*n));
    } else if (const auto* f = element.get_if<double>()) {
      out.push_back(static_cast<float>(*f));
    } else {
      // One element that is not a number rejects the whole list, so positions never shift. An
      // empty list is accepted and gives an empty vector, not an absent one.
      return std::nullopt;
    }
  }
  return out;
}

// The pointer refers into `options` and is valid only while that map lives and keeps the entry. A
// key stored with a null value still yields a pointer, so `k: null` counts as present and fails
// the type check instead of taking the default.
const core::RuntimeValue* option(const core::RuntimeMap& options, std::string_view key) {
  const auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

exec::ExecResult<std::optional<std::uint64_t>> non_negative_option(const core::RuntimeMap& options,
                                                                   std::string_view key,
                                                                   std::optional<std::uint64_t> fallback,
                                                                   const std::string& message) {
  const core::RuntimeValue* value = option(options, key);
  if (!value) return fallback;
  const auto* n = value->get_if<std::int64_t>();
  // Only integers pass: `k: 10.0` is a float and fails just as -1 does. The sign is checked before
  // the cast, which would turn -1 into a huge count.
  if (!n || *n < 0) return std::unexpected(make_arg_error(message));
  return static_cast<std::uint64_t>(*n);
}

exec::ExecResult<std::string> string_option(const core::RuntimeMap& options, std::string_view key,
                                            const std::string& message) {
  const core::RuntimeValue* value = option(options, key);
  const auto* text = value ? value->get_if<std::string>() : nullptr;
  if (!text) return std::unexpected(make_arg_error(message));
  return *text;
}

exec::ExecResult<std::vector<std::string>> parse_text_properties(const core::RuntimeMap& options,
                                                                 std::string_view display_name,
                                                                 const std::string& missing_message) {
  // Once this key is present it decides the outcome: a malformed or empty list is an error even if
  // a usable `text_property` is there too.
  if (const core::RuntimeValue* many = option(options, "text_properties")) {
    const std::string not_a_list = fmt::format("{} `text_properties` must be a list of strings", display_name);
    const auto* list = many->get_if<core::RuntimeList>();
    if (!list) return std::unexpected(make_arg_error(not_a_list));
    if (list->empty())
      return std::unexpected(make_arg_error(fmt::format("{} `text_properties` must be non-empty", display_name)));
    std::vector<std::string> names;
    names.reserve(list->size());
    for (const auto& element : *list) {
      const auto* name = element.get_if<std::string>();
      if (!name) return std::unexpected(make_arg_error(not_a_list));
      names.push_back(*name);
    }
    return names;
  }
  if (const core::RuntimeValue* one = option(options, "text_property")) {
    const auto* name = one->get_if<std::string>();
    if (!name) return std::unexpected(make_arg_error(fmt::format("{} `text_property` must be a string", display_name)));
    // The single name becomes a list of one, so callers handle both forms alike.
    return std::vector<std::string>{*name};
  }
  return std::unexpected(make_arg_error(missing_message));
}

// Used for counts multiplied by a fixed factor: 8 x 2^61 would wrap to 0 and ask for nothing, but
// here it gives 2^64 - 1.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace korvel::procedures
