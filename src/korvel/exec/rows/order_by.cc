// ORDER BY, SKIP and LIMIT of the read executor: a stable full sort, a bounded top-k selection, and
// paging. Keys are ordered by the one total order of values (`order_values`): kinds in a fixed
// order with nulls last, so every pair of keys is ordered and the standard sorts apply.
#include <algorithm>
#include <numeric>

#include "korvel/base/result.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/sort_keys.h"
#include "korvel/exec/values/value_order.h"
#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

using KeyList = std::vector<core::RuntimeValue>;

int sort_key_order(const KeyList& a, const KeyList& b, const std::vector<plan::SortKey>& keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int c = order_values(a[i], b[i]);
    if (c != 0) return keys[i].descending_ ? -c : c;
  }
  return 0;
}

ExecResult<KeyList> key_list(const core::Row& row, const std::vector<plan::SortKey>& keys, const Params& params) {
  KeyList out;
  out.reserve(keys.size());
  for (const plan::SortKey& key : keys) {
    auto value = evaluate(key.expr_, row, params);
    if (!value) return std::unexpected(ExecError(std::move(value).error()));
    out.push_back(std::move(*value));
  }
  return out;
}

namespace {

// What one row's sort keys hold beside the row.
std::uint64_t key_list_bytes(const KeyList& list) {
  std::uint64_t bytes = sizeof(KeyList);
  for (const core::RuntimeValue& v : list) bytes += sizeof(v) + estimate_value_bytes(v);
  return bytes;
}

struct Entry {
  KeyList keys;
  std::uint64_t seq = 0;
  core::Row row;
};

}  // namespace

std::uint64_t skip_plus_limit(std::uint64_t skip, std::uint64_t limit) {
  return limit > plan::kNoLimit - skip ? plan::kNoLimit : skip + limit;
}

ExecResult<RowList> sort_rows(RowList rows, const std::vector<plan::SortKey>& keys, const Params& params) {
  std::vector<KeyList> key_lists;
  // The sort keys and the order are charged to the query's budget while the sort holds them.
  HeldMemory held;
  KORVEL_TRY(held.add(rows.size() * sizeof(std::size_t)));
  key_lists.reserve(rows.size());
  for (const core::Row& row : rows) {
    KORVEL_TRY(check_deadline_every(key_lists.size()));
    auto k = key_list(row, keys, params);
    if (!k) return std::unexpected(std::move(k).error());
    KORVEL_TRY(held.add(key_list_bytes(*k)));
    key_lists.push_back(std::move(*k));
  }
  KORVEL_TRY(held.flush());
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  KORVEL_TRY(stoppable_stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return sort_key_order(key_lists[x], key_lists[y], keys) < 0;
  }));
  RowList out;
  out.reserve(rows.size());
  for (std::size_t i : order) out.push_back(std::move(rows[i]));
  return out;
}

namespace {

// The first k of `n` rows in the keys' order; `row(i)` reads row i, `take(i)` gives it to the output
// (moved or copied) when it enters the kept rows.
template <class RowAt, class Take>
ExecResult<RowList> first_k_rows(std::size_t n, RowAt&& row, Take&& take, const std::vector<plan::SortKey>& keys,
                                 const Params& params, std::uint64_t k) {
  RowList out;
  if (k == 0) return out;
  // Sequence numbers make the order total, so ties come out in input order.
  auto before = [&](const Entry& a, const Entry& b) {
    const int c = sort_key_order(a.keys, b.keys, keys);
    return c != 0 ? c < 0 : a.seq < b.seq;
  };
  std::vector<Entry> heap;
  heap.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, n)) + 1);
  // The keys of the rows the heap keeps (at most k of them) are charged to the query's budget.
  HeldMemory held;
  // Once the heap is full, a row whose first key comes strictly after the last kept row's is left
  // out on that key alone, when the later keys cannot fail (their errors would be met otherwise):
  // most rows of a large input never have their other keys evaluated (ids made into text, say).
  const bool first_key_decides =
      keys.size() > 1 && std::all_of(keys.begin() + 1, keys.end(),
                                     [&](const plan::SortKey& key) { return cannot_fail(key.expr_, params); });
  for (std::size_t i = 0; i < n; ++i) {
    KORVEL_TRY(check_deadline_every(i));
    if (first_key_decides && heap.size() == k) {
      auto first = evaluate(keys[0].expr_, row(i), params);
      if (!first) return std::unexpected(ExecError(std::move(first).error()));
      const int c = order_values(*first, heap.front().keys[0]);
      if ((keys[0].descending_ ? -c : c) > 0) continue;
    }
    auto list = key_list(row(i), keys, params);
    if (!list) return std::unexpected(std::move(list).error());
    // A row that would leave the full heap again at once (ties go to the earlier row) is never taken.
    if (heap.size() == k && sort_key_order(*list, heap.front().keys, keys) >= 0) continue;
    if (heap.size() < k) KORVEL_TRY(held.add(key_list_bytes(*list) + sizeof(Entry)));
    heap.push_back(Entry{std::move(*list), i, take(i)});
    std::push_heap(heap.begin(), heap.end(), before);
    if (heap.size() > k) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.pop_back();
    }
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  out.reserve(heap.size());
  for (Entry& e : heap) out.push_back(std::move(e.row));
  return out;
}

}  // namespace

ExecResult<RowList> top_k_rows(RowList rows, const std::vector<plan::SortKey>& keys, const Params& params,
                               std::uint64_t k) {
  return first_k_rows(
      rows.size(), [&](std::size_t i) -> const core::Row& { return rows[i]; },
      [&](std::size_t i) { return std::move(rows[i]); }, keys, params, k);
}

ExecResult<RowList> top_k_of_rows(std::span<const core::Row> rows, const std::vector<plan::SortKey>& keys,
                                  const Params& params, std::uint64_t k) {
  return first_k_rows(
      rows.size(), [&](std::size_t i) -> const core::Row& { return rows[i]; }, [&](std::size_t i) { return rows[i]; },
      keys, params, k);
}

ExecResult<RowList> top_n_rows(RowList rows, const std::vector<plan::SortKey>& keys, const Params& params,
                               std::uint64_t skip, std::uint64_t limit) {
  if (!keys.empty()) {
    const std::uint64_t k = skip_plus_limit(skip, limit);
    auto ordered = k == plan::kNoLimit || k >= rows.size() ? sort_rows(std::move(rows), keys, params)
                                                          : top_k_rows(std::move(rows), keys, params, k);
    if (!ordered) return ordered;
    rows = std::move(*ordered);
  }
  RowList out;
  if (skip >= rows.size()) return out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 64)));
  for (std::size_t i = static_cast<std::size_t>(skip); i < rows.size() && out.size() < limit; ++i)
    out.push_back(std::move(rows[i]));
  return out;
}

}  // namespace korvel::exec
