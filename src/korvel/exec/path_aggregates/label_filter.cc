/*
 * Turns a label scan, with or without Filters on it, into rows built from coded columns. Both
 * entry points check the shape and then share passing_rows, which loads the columns, marks the
 * nodes that pass and builds rows for those alone. An empty optional sends the caller to the usual
 * execution, while an empty RowList is a finished answer.
 */
#include "korvel/exec/path_aggregates/label_filter.h"

#include <variant>
#include <vector>

#include "korvel/exec/path_aggregates/label_scan_tests.h"
#include "korvel/exec/query_limits.h"

namespace korvel::exec {

namespace {

// The rows of the scan under `op` that pass its tests, from the label's columns; none where the
// columns cannot give them.
ExecResult<std::optional<RowList>> passing_rows(const plan::LogicalPlan& op, const ExecutionContext& cx) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<ColumnScan> columns, column_scan(op, {}, cx.snapshot));
  if (!columns) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::vector<bool> kept, columns->passing(cx.params));
  RowList out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i]) continue;
    KORVEL_TRY(check_deadline_every(out.size()));
    out.push_back(columns->row(i));
  }
  return out;
}

}  // namespace

ExecResult<std::optional<RowList>> label_rows_from_columns(const plan::LogicalPlan& op, bool row_budget,
                                                           const ExecutionContext& cx) {
  const bool scan = std::holds_alternative<plan::NodeScan>(op.node_);
  if (!(scan && !row_budget) && !std::holds_alternative<plan::Filter>(op.node_)) return std::nullopt;
  if (cx.outer != nullptr || current_row_cap() || general_operators_only()) return std::nullopt;
  return passing_rows(op, cx);
}

ExecResult<std::optional<RowList>> scan_rows_from_columns(const plan::NodeScan& scan, const ExecutionContext& cx) {
  if (!scan.label_ || !scan.properties_) return std::nullopt;
  // The ColumnScan inside points into this temporary plan, which lives until passing_rows has
  // returned its finished rows.
  return passing_rows(plan::LogicalPlan(scan), cx);
}

}  // namespace korvel::exec
