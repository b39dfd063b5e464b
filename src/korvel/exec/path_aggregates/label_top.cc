#include "korvel/exec/path_aggregates/label_top.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/path_aggregates/label_scan_tests.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/sort_keys.h"

namespace korvel::exec {

ExecResult<std::optional<RowList>> top_over_label(const plan::TopN& op, std::uint64_t skip, std::uint64_t limit,
                                                  const ExecutionContext& cx) {
  if (cx.outer != nullptr || current_row_cap() || general_operators_only() || op.sort_keys_.empty())
    return std::nullopt;
  const std::uint64_t k = skip_plus_limit(skip, limit);
  if (k == plan::kNoLimit) return std::nullopt;
  std::vector<const cypher::Expr*> filters;
  const plan::NodeScan* scan = label_scan_under(*op.input_, filters);
  if (scan == nullptr || !scan->properties_) return std::nullopt;
  std::vector<std::string> properties;
  std::optional<LabelScanTests> tests = label_scan_tests(*scan, filters, properties);
  if (!tests) return std::nullopt;
  for (const plan::SortKey& key : op.sort_keys_)
    if (!reads_only_properties(key.expr_, scan->alias_, properties)) return std::nullopt;
  // The rows carry the node's id, so `_id` is read from a column only where a test or key reads it.
  for (const std::string& name : *scan->properties_)
    if (name != kNodeIdKey) properties.push_back(name);
  // The rows carry the labels a scan's rows carry: a later label test or hop of none reads them.
  properties.emplace_back(kLabelSetKey);
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes,
                          coded_label_columns(cx.snapshot, *scan->label_, properties));
  if (nodes == nullptr) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::vector<bool> kept, passing_label_nodes(*nodes, properties, *tests, scan->alias_, cx.params));
  // Keeping no row, the usual TopN evaluates no key (its input's Filters it does run).
  if (k == 0) return RowList{};
  // The keys of every passing node in scan order, each row's keys in key order, as the usual TopN
  // evaluates them (so the first error is its first).
  std::vector<ColumnExpression> keys;
  keys.reserve(op.sort_keys_.size());
  for (const plan::SortKey& key : op.sort_keys_) keys.emplace_back(*nodes, properties, key.expr_, scan->alias_, cx.params);
  std::vector<std::uint32_t> order;
  std::vector<std::vector<core::RuntimeValue>> key_lists;
  HeldMemory held;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i]) continue;
    KORVEL_TRY(check_deadline_every(order.size()));
    std::vector<core::RuntimeValue> list;
    list.reserve(keys.size());
    for (ColumnExpression& key : keys) {
      KORVEL_ASSIGN_OR_RETURN(const core::RuntimeValue* value, key.at(i));
      list.push_back(*value);
    }
    KORVEL_TRY(held.add(sizeof(std::uint32_t) + sizeof(list) + list.size() * sizeof(core::RuntimeValue)));
    order.push_back(static_cast<std::uint32_t>(i));
    key_lists.push_back(std::move(list));
  }
  // Ranked by the keys, ties in scan order: the order the usual TopN gives.
  std::vector<std::uint32_t> ranks(order.size());
  std::iota(ranks.begin(), ranks.end(), 0U);
  const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(k, ranks.size()));
  std::partial_sort(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(top), ranks.end(),
                    [&](std::uint32_t a, std::uint32_t b) {
                      const int c = sort_key_order(key_lists[a], key_lists[b], op.sort_keys_);
                      return c != 0 ? c < 0 : a < b;
                    });
  RowList out;
  for (std::size_t r = static_cast<std::size_t>(std::min<std::uint64_t>(skip, top)); r < top; ++r)
    out.push_back(node_row(*nodes, properties, *scan->properties_, order[ranks[r]], scan->alias_));
  return out;
}

}  // namespace korvel::exec
