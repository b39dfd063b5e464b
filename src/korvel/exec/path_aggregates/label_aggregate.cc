#include "korvel/exec/path_aggregates/label_aggregate.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/path_aggregates/label_scan_tests.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/aggregate_run.h"

namespace korvel::exec {
namespace {

constexpr std::size_t kFoldBatch = 4096;

// count(*), count(n) or count(n._id) of the scanned node only, each without DISTINCT, ungrouped.
bool counts_nodes(const plan::Aggregate& op, const plan::NodeScan& scan) {
  if (!op.group_keys_.empty() || op.aggregates_.empty()) return false;
  return std::ranges::all_of(op.aggregates_, [&](const plan::AggregateItem& item) {
    const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call_.call_);
    if (count == nullptr || count->distinct_) return false;
    return !count->argument_ || is_id_of(*count->argument_, scan.alias_) ||
           (count->argument_->is<cypher::Expr::Variable>() &&
            count->argument_->as<cypher::Expr::Variable>().identifier.name == scan.alias_);
  });
}

RowList one_count_row(const plan::Aggregate& op, std::int64_t total) {
  core::Row row;
  for (const plan::AggregateItem& item : op.aggregates_) row.insert_or_assign(item.name_, core::RuntimeValue::integer(total));
  RowList out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace

ExecResult<std::optional<RowList>> aggregate_over_label(const plan::Aggregate& op, const ExecutionContext& cx) {
  std::vector<const cypher::Expr*> filters;
  const plan::NodeScan* scan = label_scan_under(*op.input_, filters);
  if (scan == nullptr) return std::nullopt;
  const bool count_only = counts_nodes(op, *scan);
  // A node the plan reads whole (or by id() or labels()) is left to the scan.
  if (!count_only && !scan->properties_) return std::nullopt;
  std::vector<std::string> properties;
  std::optional<LabelScanTests> tests = label_scan_tests(*scan, filters, properties);
  if (!tests) return std::nullopt;
  // The rows carry the node's id, so `_id` needs no column of its own here.
  if (!count_only)
    for (const std::string& name : *scan->properties_)
      if (name != kNodeIdKey) properties.push_back(name);
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes,
                          coded_label_columns(cx.snapshot, *scan->label_, properties));
  if (nodes == nullptr) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::vector<bool> kept, passing_label_nodes(*nodes, properties, *tests, scan->alias_, cx.params));
  if (count_only) return one_count_row(op, static_cast<std::int64_t>(std::ranges::count(kept, true)));
  // The listed properties' values by code, made once where the column has no more distinct values
  // than there are kept nodes; a column of a value per node (names, say) is read node by node.
  const auto kept_count = static_cast<std::size_t>(std::ranges::count(kept, true));
  struct Listed {
    const std::string* name;
    const LabelColumn* column;
    std::vector<core::RuntimeValue> values;  // empty: converted per node
    core::RuntimeValue at(std::uint32_t code) const {
      return values.empty() ? core::property_value_to_runtime(column->value(code)) : values[code];
    }
  };
  std::vector<Listed> listed;
  for (const std::string& name : *scan->properties_) {
    if (name == kNodeIdKey) continue;  // read through the node's id, which every row carries
    const LabelColumn& column = column_named(*nodes, properties, name);
    Listed l{&name, &column, {}};
    if (column.distinct() <= kept_count) {
      l.values.reserve(column.distinct());
      for (std::uint32_t code = 0; code < column.distinct(); ++code)
        l.values.push_back(core::property_value_to_runtime(column.value(code)));
    }
    listed.push_back(std::move(l));
  }
  AggregateRun run(op.group_keys_, op.aggregates_, cx.params);
  RowList batch;
  batch.reserve(kFoldBatch);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i]) continue;
    core::NodeValue node;
    node.id_ = nodes->ids()[i];
    for (const Listed& l : listed) {
      const std::uint32_t code = l.column->code(i);
      if (code != LabelColumn::kAbsent) node.properties_.emplace_hint(node.properties_.end(), *l.name, l.at(code));
    }
    core::Row row;
    row.emplace(scan->alias_, core::RuntimeValue::node(std::move(node)));
    batch.push_back(std::move(row));
    if (batch.size() == kFoldBatch) {
      KORVEL_TRY(check_deadline());
      KORVEL_TRY(run.add(batch));
      batch.clear();
    }
  }
  KORVEL_TRY(run.add(batch));
  return run.finish();
}

}  // namespace korvel::exec
