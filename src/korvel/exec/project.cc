// Projection: one output row per input row, built from the items evaluated against the input row.
#include "korvel/exec/distinct.h"
#include "korvel/exec/walker_operators.h"

namespace korvel::exec {

ExecResult<core::Row> project_row(const core::Row& input, const std::vector<plan::ProjectItem>& items,
                                  bool projected_only, const Params& params) {
  // Without `projected_only` the input's bindings stay, and an item of the same name replaces its
  // binding.
  core::Row out = projected_only ? core::Row{} : input;
  for (const plan::ProjectItem& item : items) {
    // Evaluated against `input`, not `out`, so no item sees another's result: with a = 1, the
    // items a + 1 AS a and a AS b give a = 2 and b = 1.
    auto value = evaluate(item.expr_, input, params);
    if (!value) return std::unexpected(ExecError(std::move(value).error()));
    out.insert_or_assign(item.name_, std::move(*value));
  }
  return out;
}

ExecResult<RowList> project_rows(const RowList& rows, const plan::Project& project, const Params& params) {
  RowList out;
  out.reserve(rows.size());
  for (const core::Row& row : rows) {
    auto projected = project_row(row, project.items_, project.projected_only_, params);
    if (!projected) return std::unexpected(std::move(projected).error());
    out.push_back(std::move(*projected));
  }
  // Runs on finished rows, since different input rows may project to equal ones.
  if (project.distinct_) return distinct_rows(std::move(out));
  return out;
}

}  // namespace korvel::exec
