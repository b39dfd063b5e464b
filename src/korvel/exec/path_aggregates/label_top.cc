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
  std::vector<const cypher::Expr*> keys_read;
  for (const plan::SortKey& key : op.sort_keys_) keys_read.push_back(&key.expr_);
  KORVEL_ASSIGN_OR_RETURN(std::optional<ColumnScan> columns, column_scan(*op.input_, keys_read, cx.snapshot));
  if (!columns) return std::nullopt;
  const plan::NodeScan* scan = columns->scan;
  const LabelColumns* nodes = columns->nodes.get();
  const std::vector<std::string>& properties = columns->properties;
  KORVEL_ASSIGN_OR_RETURN(std::vector<bool> kept, columns->passing(cx.params));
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
    out.push_back(columns->row(order[ranks[r]]));
  return out;
}

}  // namespace korvel::exec
