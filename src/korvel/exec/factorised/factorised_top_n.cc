// TopN over a batch: sort keys are evaluated on partial rows holding only what the keys read,
// entries are ordered (a full stable sort, or a bounded heap of k + 1 when fewer than all rows are
// wanted), and only the returned rows are materialised whole.
#include <algorithm>
#include <numeric>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/factorised/factorised_operators.h"
#include "korvel/exec/sort_keys.h"

namespace korvel::exec {
namespace {

using KeyList = std::vector<core::RuntimeValue>;

struct TopNEntry {
  KeyList keys;
  std::uint64_t seq = 0;  // position in the input selection: ties keep input order
  std::uint32_t node = 0;
};

}  // namespace

ExecResult<RowList> top_n_factorised(const FactorizedBatch& input, const std::vector<plan::SortKey>& keys,
                                     const std::set<std::string>& reads, const Params& params, std::uint64_t skip,
                                     std::uint64_t limit) {
  const std::uint64_t n = input.selection_.size();
  if (keys.empty()) return factor_page_rows(input, skip, limit);
  const std::uint64_t k = skip_plus_limit(skip, limit);
  // Keeping no row, no key is evaluated (as the row executor's TopN).
  if (k == 0) return RowList{};
  const bool bounded = limit != plan::kNoLimit && k != 0 && k < n;
  auto before = [&](const TopNEntry& a, const TopNEntry& b) {
    const int c = sort_key_order(a.keys, b.keys, keys);
    return c != 0 ? c < 0 : a.seq < b.seq;
  };
  std::vector<TopNEntry> entries;
  entries.reserve(static_cast<std::size_t>(bounded ? k + 1 : n));
  // The entries kept (at most k when bounded) are charged to the query's budget while held.
  HeldMemory held;
  for (std::uint64_t i = 0; i < n; ++i) {
    KORVEL_TRY(check_deadline_every(i));
    const std::uint32_t s = input.selection_[i];
    core::Row partial;
    for (const std::string& name : reads) {
      if (const core::RuntimeValue* v = factor_lookup(input.nodes_, s, name)) partial.emplace(name, *v);
    }
    KORVEL_ASSIGN_OR_RETURN(KeyList list, key_list(partial, keys, params));
    if (!bounded || entries.size() < k) {
      std::uint64_t bytes = sizeof(TopNEntry);
      for (const core::RuntimeValue& v : list) bytes += sizeof(v) + estimate_value_bytes(v);
      KORVEL_TRY(held.add(bytes));
    }
    TopNEntry entry{std::move(list), i, s};
    if (!bounded) {
      entries.push_back(std::move(entry));
      continue;
    }
    if (entries.size() == k) {
      // The heap's greatest sorts last; an entry not before it cannot be among the first k.
      if (!before(entry, entries.front())) continue;
      std::pop_heap(entries.begin(), entries.end(), before);
      entries.pop_back();
    }
    entries.push_back(std::move(entry));
    std::push_heap(entries.begin(), entries.end(), before);
  }
  if (bounded) {
    std::sort_heap(entries.begin(), entries.end(), before);
  } else {
    KORVEL_TRY(stoppable_stable_sort(entries.begin(), entries.end(), before));
  }
  RowList out;
  for (std::uint64_t i = skip; i < entries.size() && out.size() < limit; ++i)
    out.push_back(factor_row_to_map(input.nodes_, entries[i].node));
  return out;
}

}  // namespace korvel::exec
