#include "korvel/exec/path_aggregates/label_aggregate.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/aggregate_run.h"
#include "korvel/read/property_predicate.h"

namespace korvel::exec {
namespace {

constexpr std::size_t kFoldBatch = 4096;

// count(*) or count(n) of the scanned node only, each without DISTINCT, ungrouped.
bool counts_nodes(const plan::Aggregate& op, const plan::NodeScan& scan) {
  if (!op.group_keys_.empty() || op.aggregates_.empty()) return false;
  return std::ranges::all_of(op.aggregates_, [&](const plan::AggregateItem& item) {
    const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call_.call_);
    if (count == nullptr || count->distinct_) return false;
    return !count->argument_ || (count->argument_->is<cypher::Expr::Variable>() &&
                                 count->argument_->as<cypher::Expr::Variable>().identifier.name == scan.alias_);
  });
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

std::size_t index_of(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::ranges::find(names, name) - names.begin());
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
  const auto* scan = std::get_if<plan::NodeScan>(&op.input_->node_);
  if (scan == nullptr || !scan->label_) return std::nullopt;
  const bool count_only = counts_nodes(op, *scan);
  // A node the plan reads whole (or by id() or labels()) is left to the scan.
  if (!count_only && !scan->properties_) return std::nullopt;
  const std::vector<read::PropertyPredicate> predicates = scan_predicates(scan->predicates_);
  std::vector<std::string> properties;
  for (const read::PropertyPredicate& p : predicates) properties.push_back(p.property_);
  if (!count_only) properties.insert(properties.end(), scan->properties_->begin(), scan->properties_->end());
  std::ranges::sort(properties);
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes,
                          label_columns(cx.snapshot, *scan->label_, properties));
  for (std::size_t p = 0; p < properties.size(); ++p)
    if (!nodes->column(p).coded) return std::nullopt;
  // Per predicate: its column and which codes pass.
  std::vector<const LabelColumn*> tested;
  std::vector<std::vector<bool>> passes;
  for (const read::PropertyPredicate& p : predicates) {
    tested.push_back(&nodes->column(index_of(properties, p.property_)));
    passes.push_back(passing_codes(*tested.back(), p));
  }
  auto passing = [&](std::size_t i) {
    for (std::size_t p = 0; p < tested.size(); ++p) {
      const std::uint32_t code = tested[p]->codes[i];
      if (!passes[p][code == LabelColumn::kAbsent ? passes[p].size() - 1 : code]) return false;
    }
    return true;
  };
  const std::size_t n = nodes->ids().size();
  if (count_only) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += passing(i) ? 1 : 0;
    return one_count_row(op, total);
  }
  // The listed properties' values by code, made once.
  struct Listed {
    const std::string* name;
    const LabelColumn* column;
    std::vector<core::RuntimeValue> values;
  };
  std::vector<Listed> listed;
  for (const std::string& name : *scan->properties_) {
    const LabelColumn& column = nodes->column(index_of(properties, name));
    Listed l{&name, &column, {}};
    l.values.reserve(column.distinct());
    for (std::uint32_t code = 0; code < column.distinct(); ++code)
      l.values.push_back(core::property_value_to_runtime(column.value(code)));
    listed.push_back(std::move(l));
  }
  AggregateRun run(op.group_keys_, op.aggregates_, cx.params);
  RowList batch;
  batch.reserve(kFoldBatch);
  for (std::size_t i = 0; i < n; ++i) {
    if (!passing(i)) continue;
    core::NodeValue node;
    node.id_ = nodes->ids()[i];
    for (const Listed& l : listed) {
      const std::uint32_t code = l.column->codes[i];
      if (code != LabelColumn::kAbsent) node.properties_.emplace_hint(node.properties_.end(), *l.name, l.values[code]);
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
