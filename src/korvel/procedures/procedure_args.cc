#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvel/procedures/procedure_call.h"

namespace korvel::procedures {

exec::ExecError make_arg_error(std::string message) {
  return exec::EvalError{std::move(message), cypher::Span{0, 0}};
}

exec::ExecError exec_error_from_algo(algo::AlgoError error) {
  switch (error.kind()) {
    case algo::AlgoError::Kind::Argument:
      return make_arg_error(error.message());
    case algo::AlgoError::Kind::Storage:
      return exec::ExecError(*error.storage());
    case algo::AlgoError::Kind::Timeout:
      break;
  }
  return exec::ExecError::timeout();
}

exec::ExecResult<std::vector<core::RuntimeValue>> evaluate_single_argument(const std::vector<cypher::Expr>& arguments,
                                                                            const exec::Params& params) {
  if (arguments.size() != 1) return std::vector<core::RuntimeValue>(arguments.size(), core::RuntimeValue::null());
  auto value = exec::evaluate(arguments[0], core::Row{}, params);
  if (!value) return std::unexpected(exec::ExecError(std::move(value).error()));
  std::vector<core::RuntimeValue> out;
  out.push_back(std::move(*value));
  return out;
}

exec::ExecResult<void> parse_projection_args(std::string_view procedure, const std::vector<cypher::Expr>& arguments,
                                             const exec::Params& params) {
  if (arguments.empty()) return {};
  if (arguments.size() > 1)
    return std::unexpected(make_arg_error(fmt::format("algo.{} takes at most one (map) argument", procedure)));
  KORVEL_ASSIGN_OR_RETURN(auto values, evaluate_single_argument(arguments, params));
  const auto* map = values[0].get_if<core::RuntimeMap>();
  if (!map)
    return std::unexpected(make_arg_error(
        fmt::format("algo.{} accepts only a projection map argument, e.g. {{labels: ['Person']}}", procedure)));
  // The map is ordered by key bytes, so the first unknown key in that order is the one reported.
  for (const auto& [key, value] : *map) {
    if (key != "labels" && key != "edge_types" && key != "direction")
      return std::unexpected(make_arg_error(fmt::format(
          "algo.{} accepts only projection options (labels, edge_types, direction); unknown option `{}`", procedure,
          key)));
  }
  return {};
}

exec::ExecResult<Rows> project_yield_columns(std::string_view display_name, const std::vector<std::string>& columns,
                                             std::vector<core::RuntimeList> rows,
                                             const std::vector<plan::YieldColumn>& yield_items) {
  struct Output {
    std::size_t column;
    std::string name;
  };
  std::vector<Output> outputs;
  if (yield_items.empty()) {
    for (std::size_t i = 0; i < columns.size(); ++i) outputs.push_back({i, columns[i]});
  } else {
    for (const auto& item : yield_items) {
      std::size_t i = 0;
      while (i < columns.size() && columns[i] != item.column_) ++i;
      if (i == columns.size())
        return std::unexpected(make_arg_error(fmt::format("procedure `{}` has no output column `{}` (available: {})",
                                                          display_name, item.column_, fmt::join(columns, ", "))));
      outputs.push_back({i, item.alias_});
    }
  }
  Rows out;
  out.reserve(rows.size());
  for (auto& cells : rows) {
    core::Row row;
    for (const auto& o : outputs) row.insert_or_assign(o.name, cells[o.column]);
    out.push_back(std::move(row));
  }
  rows.clear();
  return out;
}

}  // namespace korvel::procedures
