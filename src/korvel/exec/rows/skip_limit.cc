// SKIP and LIMIT values: a literal count from the plan, or a query parameter checked here.
#include <fmt/format.h>

#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

// `start` calls this for a TopN before its input runs, so a bad parameter fails the query before
// that input is read; `what` only words the errors.
ExecResult<std::uint64_t> eval_int_param(const plan::RowCount& value, const Params& params, std::string_view what) {
  if (const auto* literal = std::get_if<std::uint64_t>(&value.value_)) return *literal;
  const std::string& name = std::get<std::string>(value.value_);
  const auto it = params.find(name);
  if (it == params.end()) {
    return std::unexpected(ExecError::runtime(fmt::format("{} parameter `${}` not provided", what, name)));
  }
  const auto* integer = it->second.get_if<std::int64_t>();
  if (!integer) {
    return std::unexpected(ExecError::runtime(
        fmt::format("{} parameter `${}` must be an integer, got {}", what, name, it->second.type_name())));
  }
  if (*integer < 0) {
    return std::unexpected(ExecError::runtime(fmt::format("{} parameter `${}` must be non-negative", what, name)));
  }
  // The sign check above keeps this cast exact: -1 would otherwise wrap to 18446744073709551615.
  return static_cast<std::uint64_t>(*integer);
}

namespace {

// DISTINCT can merge rows, so only a plain projection gives n rows for n input rows.
bool non_distinct_project(const plan::LogicalPlan& p) {
  return p.is<plan::Project>() && !p.as<plan::Project>().distinct_;
}

}  // namespace

// An empty result leaves the child unlimited. With SKIP 5 LIMIT 10 and no sort keys, a TopN hands
// 15 to a plain Project, which hands 15 on to an Expand below it.
std::optional<std::uint64_t> child_row_budget(const plan::LogicalPlan& parent, std::optional<std::uint64_t> budget,
                                              std::uint64_t skip, std::uint64_t limit,
                                              const plan::LogicalPlan& child) {
  std::optional<std::uint64_t> handed;
  if (non_distinct_project(parent)) handed = budget;
  if (const auto* top = std::get_if<plan::TopN>(&parent.node_)) {
    // With sort keys the last input row may rank first, so the input must run whole.
    if (top->sort_keys_.empty() && limit != plan::kNoLimit) handed = skip_plus_limit(skip, limit);
  }
  // A budgeted frame skips its row cap check, so a child that would ignore the budget gets none.
  const bool honours = child.is<plan::NodeScan>() || child.is<plan::Expand>() || non_distinct_project(child);
  return honours ? handed : std::nullopt;
}

}  // namespace korvel::exec
