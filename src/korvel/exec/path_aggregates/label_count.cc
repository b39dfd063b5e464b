#include "korvel/exec/path_aggregates/label_count.h"

#include <cstdint>

#include "korvel/exec/path_aggregates/chain_inputs.h"

namespace korvel::exec {
namespace {

// The scan whose nodes the Aggregate counts, one by one; none for any other shape.
const plan::NodeScan* counted_scan(const plan::Aggregate& op) {
  const auto* scan = std::get_if<plan::NodeScan>(&op.input_->node_);
  if (scan == nullptr || !scan->label_ || !scan->predicates_.empty()) return nullptr;
  if (!op.group_keys_.empty() || op.aggregates_.empty()) return nullptr;
  for (const plan::AggregateItem& item : op.aggregates_) {
    const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call_.call_);
    if (count == nullptr || count->distinct_) return nullptr;
    if (!count->argument_) continue;
    if (!count->argument_->is<cypher::Expr::Variable>() ||
        count->argument_->as<cypher::Expr::Variable>().identifier.name != scan->alias_) {
      return nullptr;
    }
  }
  return scan;
}

}  // namespace

ExecResult<std::optional<RowList>> count_label_nodes(const plan::Aggregate& op, const ExecutionContext& cx) {
  const plan::NodeScan* scan = counted_scan(op);
  if (scan == nullptr) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes, label_columns(cx.snapshot, *scan->label_, {}));
  const auto total = static_cast<std::int64_t>(nodes->ids().size());
  core::Row row;
  for (const plan::AggregateItem& item : op.aggregates_) row.insert_or_assign(item.name_, core::RuntimeValue::integer(total));
  RowList out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace korvel::exec
