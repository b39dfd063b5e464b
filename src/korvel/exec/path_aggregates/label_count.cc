#include "korvel/exec/path_aggregates/label_count.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/read/property_predicate.h"

namespace korvel::exec {
namespace {

// The scan whose nodes the Aggregate counts, one by one; none for any other shape.
const plan::NodeScan* counted_scan(const plan::Aggregate& op) {
  const auto* scan = std::get_if<plan::NodeScan>(&op.input_->node_);
  if (scan == nullptr || !scan->label_) return nullptr;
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

// Whether each code of `column` passes `predicate`, with one more entry for nodes without the
// property: every distinct value is tested once, as the scan tests it on each node.
std::vector<bool> passing_codes(const LabelColumn& column, const read::PropertyPredicate& predicate) {
  std::vector<bool> passes(column.distinct() + 1);
  for (std::uint32_t code = 0; code < column.distinct(); ++code) {
    const core::PropertyValue value = column.value(code);
    passes[code] = read::predicate_matches(predicate, &value);
  }
  passes.back() = read::predicate_matches(predicate, nullptr);
  return passes;
}

}  // namespace

ExecResult<std::optional<RowList>> count_label_nodes(const plan::Aggregate& op, const ExecutionContext& cx) {
  const plan::NodeScan* scan = counted_scan(op);
  if (scan == nullptr) return std::nullopt;
  const std::vector<read::PropertyPredicate> predicates = scan_predicates(scan->predicates_);
  std::vector<std::string> properties;
  for (const read::PropertyPredicate& p : predicates) properties.push_back(p.property_);
  std::ranges::sort(properties);
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes,
                          label_columns(cx.snapshot, *scan->label_, properties));
  // Per predicate: its column and which codes pass. A column of values that are not coded is
  // left to the scan.
  std::vector<const LabelColumn*> columns;
  std::vector<std::vector<bool>> passes;
  for (const read::PropertyPredicate& p : predicates) {
    const auto at = static_cast<std::size_t>(std::ranges::find(properties, p.property_) - properties.begin());
    const LabelColumn& column = nodes->column(at);
    if (!column.coded) return std::nullopt;
    columns.push_back(&column);
    passes.push_back(passing_codes(column, p));
  }
  std::int64_t total = 0;
  for (std::size_t i = 0; i < nodes->ids().size(); ++i) {
    bool kept = true;
    for (std::size_t p = 0; p < predicates.size() && kept; ++p) {
      const std::uint32_t code = columns[p]->codes[i];
      kept = passes[p][code == LabelColumn::kAbsent ? passes[p].size() - 1 : code];
    }
    total += kept ? 1 : 0;
  }
  core::Row row;
  for (const plan::AggregateItem& item : op.aggregates_) row.insert_or_assign(item.name_, core::RuntimeValue::integer(total));
  RowList out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace korvel::exec
