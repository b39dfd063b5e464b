#include "korvel/exec/path_aggregates/label_aggregate.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/exec/path_aggregates/column_expressions.h"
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

// The scan's tests and the Filters above it (lowest first), when each Filter reads the scanned
// node only through properties: `properties` gains what they read.
struct Tests {
  std::vector<read::PropertyPredicate> pushed;
  std::vector<const cypher::Expr*> filters;
};

std::optional<Tests> tests_of(const plan::NodeScan& scan, const std::vector<const cypher::Expr*>& filters,
                              std::vector<std::string>& properties) {
  Tests tests{scan_predicates(scan.predicates_), filters};
  for (const read::PropertyPredicate& p : tests.pushed) properties.push_back(p.property_);
  for (const cypher::Expr* f : filters)
    if (!reads_only_properties(*f, scan.alias_, properties)) return std::nullopt;
  return tests;
}

// A node holding just the values of `names` (sorted) that node i of `nodes` has.
core::NodeValue node_with(const LabelColumns& nodes, const std::vector<std::string>& all,
                          const std::vector<std::string>& names, std::size_t i) {
  core::NodeValue node;
  node.id_ = nodes.ids()[i];
  for (const std::string& name : names) {
    const LabelColumn& column = nodes.column(index_of(all, name));
    const std::uint32_t code = column.codes[i];
    if (code != LabelColumn::kAbsent)
      node.properties_.emplace_hint(node.properties_.end(), name, core::property_value_to_runtime(column.value(code)));
  }
  return node;
}

// Which of the label's nodes pass every test: the pushed ones per distinct value, then each Filter
// over the nodes left, evaluated once per distinct combination of the values it reads, in the
// order the scan meets the nodes (so its first error is the one filtering the rows gives).
ExecResult<std::vector<bool>> passing_nodes(const LabelColumns& nodes, const std::vector<std::string>& properties,
                                            const Tests& tests, const std::string& alias, const Params& params) {
  const std::size_t n = nodes.ids().size();
  std::vector<bool> kept(n, true);
  for (const read::PropertyPredicate& p : tests.pushed) {
    const LabelColumn& column = nodes.column(index_of(properties, p.property_));
    const std::vector<bool> passes = passing_codes(column, p);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t code = column.codes[i];
      if (kept[i]) kept[i] = passes[code == LabelColumn::kAbsent ? passes.size() - 1 : code];
    }
  }
  for (const cypher::Expr* filter : tests.filters) {
    std::vector<std::string> read;
    reads_only_properties(*filter, alias, read);
    std::ranges::sort(read);
    std::vector<const LabelColumn*> columns;
    for (const std::string& name : read) columns.push_back(&nodes.column(index_of(properties, name)));
    auto verdict_at = [&](std::size_t i) -> ExecResult<bool> {
      core::Row row;
      row.emplace(alias, core::RuntimeValue::node(node_with(nodes, properties, read, i)));
      auto keep = evaluate(*filter, row, params);
      if (!keep) return std::unexpected(ExecError(std::move(keep).error()));
      // Only the boolean true keeps a node, as it keeps a row.
      const bool* b = keep->get_if<bool>();
      return b != nullptr && *b;
    };
    if (columns.size() == 1) {
      // One column: the verdicts by code (the last for nodes without the value), 2 until made.
      const LabelColumn& column = *columns.front();
      std::vector<std::uint8_t> verdicts(column.distinct() + 1, 2);
      for (std::size_t i = 0; i < n; ++i) {
        if (!kept[i]) continue;
        KORVEL_TRY(check_deadline_every(i));
        const std::uint32_t code = column.codes[i];
        std::uint8_t& verdict = verdicts[code == LabelColumn::kAbsent ? verdicts.size() - 1 : code];
        if (verdict == 2) {
          KORVEL_ASSIGN_OR_RETURN(bool keep, verdict_at(i));
          verdict = keep ? 1 : 0;
        }
        kept[i] = verdict == 1;
      }
      continue;
    }
    std::map<std::vector<std::uint32_t>, bool> verdicts;
    std::vector<std::uint32_t> combination(columns.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!kept[i]) continue;
      KORVEL_TRY(check_deadline_every(i));
      for (std::size_t c = 0; c < columns.size(); ++c) combination[c] = columns[c]->codes[i];
      auto [it, added] = verdicts.try_emplace(combination, false);
      if (added) {
        KORVEL_ASSIGN_OR_RETURN(it->second, verdict_at(i));
      }
      kept[i] = it->second;
    }
  }
  return kept;
}

// The label's columns of `properties` when every one is coded; none otherwise.
ExecResult<std::shared_ptr<const LabelColumns>> coded_columns(const read::Snapshot& snapshot, const std::string& label,
                                                              std::vector<std::string>& properties) {
  std::ranges::sort(properties);
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes, label_columns(snapshot, label, properties));
  for (std::size_t p = 0; p < properties.size(); ++p)
    if (!nodes->column(p).coded) return nullptr;
  return nodes;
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
  std::vector<const cypher::Expr*> filters;  // lowest first
  const plan::LogicalPlan* at = op.input_.get();
  while (const auto* f = std::get_if<plan::Filter>(&at->node_)) {
    filters.insert(filters.begin(), &f->predicate_);
    at = f->input_.get();
  }
  const auto* scan = std::get_if<plan::NodeScan>(&at->node_);
  if (scan == nullptr || !scan->label_) return std::nullopt;
  const bool count_only = counts_nodes(op, *scan);
  // A node the plan reads whole (or by id() or labels()) is left to the scan.
  if (!count_only && !scan->properties_) return std::nullopt;
  std::vector<std::string> properties;
  std::optional<Tests> tests = tests_of(*scan, filters, properties);
  if (!tests) return std::nullopt;
  if (!count_only) properties.insert(properties.end(), scan->properties_->begin(), scan->properties_->end());
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes, coded_columns(cx.snapshot, *scan->label_, properties));
  if (nodes == nullptr) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::vector<bool> kept, passing_nodes(*nodes, properties, *tests, scan->alias_, cx.params));
  const std::size_t n = nodes->ids().size();
  if (count_only) return one_count_row(op, static_cast<std::int64_t>(std::ranges::count(kept, true)));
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
    if (!kept[i]) continue;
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

ExecResult<std::optional<std::vector<core::NodeId>>> label_nodes_passing(const read::Snapshot& snapshot,
                                                                         const std::string& label,
                                                                         const std::string& alias,
                                                                         const cypher::Expr& test, const Params& params) {
  plan::NodeScan scan{alias, {}, label, std::vector<std::string>{}};
  std::vector<std::string> properties;
  std::optional<Tests> tests = tests_of(scan, {&test}, properties);
  if (!tests) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes, coded_columns(snapshot, label, properties));
  if (nodes == nullptr) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::vector<bool> kept, passing_nodes(*nodes, properties, *tests, alias, params));
  std::vector<core::NodeId> ids;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i]) ids.push_back(nodes->ids()[i]);
  return ids;
}

}  // namespace korvel::exec
