#include "korvel/exec/path_aggregates/label_filter.h"

#include <string>
#include <variant>
#include <vector>

#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/path_aggregates/label_scan_tests.h"
#include "korvel/exec/query_limits.h"

namespace korvel::exec {

ExecResult<std::optional<RowList>> label_rows_from_columns(const plan::LogicalPlan& op, const ExecutionContext& cx) {
  if (!std::holds_alternative<plan::Filter>(op.node_) && !std::holds_alternative<plan::NodeScan>(op.node_))
    return std::nullopt;
  if (cx.outer != nullptr || current_row_cap() || general_operators_only()) return std::nullopt;
  std::vector<const cypher::Expr*> filters;
  const plan::NodeScan* scan = label_scan_under(op, filters);
  if (scan == nullptr || !scan->properties_) return std::nullopt;
  std::vector<std::string> properties;
  std::optional<LabelScanTests> tests = label_scan_tests(*scan, filters, properties);
  if (!tests) return std::nullopt;
  // The rows carry the node's id, so `_id` is read from a column only where a test reads it.
  for (const std::string& name : *scan->properties_)
    if (name != kNodeIdKey) properties.push_back(name);
  // The rows carry the labels a scan's rows carry: a later label test or hop of none reads them.
  properties.emplace_back(kLabelSetKey);
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes,
                          coded_label_columns(cx.snapshot, *scan->label_, properties));
  if (nodes == nullptr) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::vector<bool> kept, passing_label_nodes(*nodes, properties, *tests, scan->alias_, cx.params));
  RowList out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i]) continue;
    KORVEL_TRY(check_deadline_every(out.size()));
    out.push_back(node_row(*nodes, properties, *scan->properties_, i, scan->alias_));
  }
  return out;
}

}  // namespace korvel::exec
