// SKIP and LIMIT values: a literal count from the plan, or a query parameter checked here.
#include <fmt/format.h>

#include "korvel/exec/walker_operators.h"

namespace korvel::exec {

ExecResult<std::uint64_t> eval_int_param(const plan::RowCount& value, const Params& params, std::string_view what) {
  // A plan literal skips the checks below, which apply to parameters only.
  if (const auto* literal = std::get_if<std::uint64_t>(&value.value_)) return *literal;
  const std::string& name = std::get<std::string>(value.value_);
  const auto it = params.find(name);
  if (it == params.end()) {
    return std::unexpected(ExecError::runtime(fmt::format("{} parameter `${}` not provided", what, name)));
  }
  // No conversion is tried: a Float such as 10.0 is refused, not rounded.
  const auto* integer = it->second.get_if<std::int64_t>();
  if (!integer) {
    return std::unexpected(ExecError::runtime(
        fmt::format("{} parameter `${}` must be an integer, got {}", what, name, it->second.type_name())));
  }
  if (*integer < 0) {
    return std::unexpected(ExecError::runtime(fmt::format("{} parameter `${}` must be non-negative", what, name)));
  }
  // The sign check above keeps this cast exact. Without it, -1 would become 18446744073709551615
  // and act as practically no limit at all.
  return static_cast<std::uint64_t>(*integer);
}

}  // namespace korvel::exec
