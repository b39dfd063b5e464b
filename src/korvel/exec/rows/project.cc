// Projection: one output row per input row, built from the items evaluated against the input row.
#include "korvel/exec/consumed_rows.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

ExecResult<core::Row> project_row(const core::Row& input, const std::vector<plan::ProjectItem>& items,
                                  bool projected_only, const Params& params) {
  core::Row out;
  if (projected_only)
    out.reserve(items.size());
  else
    out = input.with_room(items.size());
  for (const plan::ProjectItem& item : items) {
    auto value = evaluate(item.expr_, input, params);
    if (!value) return std::unexpected(ExecError(std::move(value).error()));
    out.insert_or_assign(item.name_, std::move(*value));
  }
  return out;
}

ExecResult<RowList> project_rows(RowList rows, const plan::Project& project, const Params& params) {
  KORVEL_ASSIGN_OR_RETURN(RowList out, project_each_row(std::move(rows), project, params));
  if (project.distinct_) return distinct_rows(std::move(out));
  return out;
}

ExecResult<RowList> project_each_row(RowList rows, const plan::Project& project, const Params& params) {
  RowList out;
  out.reserve(rows.size());
  std::vector<core::RuntimeValue> values;
  StopCheck stop;
  // What the projected values add beyond the input rows (which are charged) is charged until the
  // rows are handed on and charged whole.
  HeldMemory grown;
  for (core::Row& row : rows) {
    KORVEL_TRY(stop.tick());
    if (project.projected_only_) {
      auto projected = project_row(row, project.items_, true, params);
      if (!projected) return std::unexpected(std::move(projected).error());
      out.push_back(std::move(*projected));
      KORVEL_TRY(grown.add(estimate_row_bytes(out.back())));
      continue;
    }
    // The items see the input row as it came, so all of them are evaluated before the row, taken
    // over rather than copied, receives any of them.
    values.clear();
    for (const plan::ProjectItem& item : project.items_) {
      auto value = evaluate(item.expr_, row, params);
      if (!value) return std::unexpected(ExecError(std::move(value).error()));
      values.push_back(std::move(*value));
      KORVEL_TRY(grown.add(estimate_value_bytes(values.back())));
    }
    row.reserve(row.size() + values.size());
    for (std::size_t k = 0; k < values.size(); ++k) row.insert_or_assign(project.items_[k].name_, std::move(values[k]));
    out.push_back(std::move(row));
  }
  // A projection of its own columns leaves the input rows behind; they are freed off the answer's path.
  if (project.projected_only_) release_consumed(std::move(rows));
  return out;
}

}  // namespace korvel::exec
