#include "korvel/exec/path_aggregates/path_count.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "korvel/exec/path_aggregates/path_chain.h"

namespace korvel::exec {
namespace {

using core::Row;
using core::RuntimeValue;

// count(*), or count of what is never null on a path (a node of the chain, a hop's relationship,
// their `_id`), each without DISTINCT.
bool counts_paths(const plan::Aggregate& op, const Chain& chain) {
  if (!op.group_keys_.empty() || op.aggregates_.empty()) return false;
  for (const plan::AggregateItem& item : op.aggregates_) {
    const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call_.call_);
    if (count == nullptr || count->distinct_) return false;
    if (count->argument_ && !never_null_on_paths(*count->argument_, chain)) return false;
  }
  return true;
}

// The ends of hop h (at positions h and h + 1) when it walks the edge from src to dst.
std::pair<std::uint32_t, std::uint32_t> ends_walked(const Chain& chain, std::size_t h, std::uint32_t src,
                                                    std::uint32_t dst) {
  if (chain.hops[h]->direction_ == cypher::Direction::kOutgoing) return {src, dst};
  return {dst, src};
}

// The qualifying paths of the whole chain whose nodes h to h + 3 are `at` (a walk over hops h to
// h + 2), or 0 when one of those does not qualify at its position.
std::uint64_t paths_through(const ChainFactors& factors, std::size_t h, const std::array<std::uint32_t, 4>& at) {
  for (std::size_t i = 0; i < 4; ++i)
    if (!factors.qualifies(h + i, at[i])) return 0;
  return factors.forward(h)[at[0]] * factors.weight(h + 1, at[1]) * factors.weight(h + 2, at[2]) *
         factors.weight(h + 3, at[3]) * factors.backward(h + 3)[at[3]];
}

// The paths that walk one edge on hops h and h + 1, the other hops free.
ExecResult<std::uint64_t> adjacent_hops_alike(ChainFactors& factors, std::size_t h) {
  const auto& before = factors.forward(h);
  const auto& after = factors.backward(h + 2);
  std::uint64_t alike = 0;
  KORVEL_TRY(factors.for_each_edge_walked_twice(h, [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    alike += before[x] * factors.weight(h + 1, y) * factors.weight(h + 2, z) * after[z];
  }));
  return alike;
}

// The paths that walk one edge on hops h and h + 2, the hop between them free. That edge fixes all
// four nodes but for the middle hop, which must step from node h + 1 to node h + 2: back to node
// h where the two hops walk the edge the same way, else over a self-loop. So the walks wanted
// there are kept per node h + 1 and met by the middle hop's steps.
ExecResult<std::uint64_t> outer_hops_alike(const Chain& chain, ChainFactors& factors, std::size_t h) {
  struct Wanted {
    std::uint32_t from;
    std::uint32_t to;
    std::uint64_t paths;
  };
  std::vector<Wanted> wanted;
  KORVEL_TRY(factors.for_each_shared_edge({h, h + 2}, [&](std::uint32_t src, std::uint32_t dst) {
    const auto [n0, n1] = ends_walked(chain, h, src, dst);
    const auto [n2, n3] = ends_walked(chain, h + 2, src, dst);
    if (std::uint64_t paths = paths_through(factors, h, {n0, n1, n2, n3})) wanted.push_back({n1, n2, paths});
  }));
  if (wanted.empty()) return 0;
  // The wanted steps grouped by the node they leave, each group sorted by the node they reach.
  KORVEL_TRY(factors.charge().add((factors.nodes() + 1) * sizeof(std::uint32_t) + 2 * wanted.size() * sizeof(Wanted)));
  std::vector<std::uint32_t> first(factors.nodes() + 1, 0);
  for (const Wanted& w : wanted) ++first[w.from + 1];
  for (std::size_t n = 0; n < factors.nodes(); ++n) first[n + 1] += first[n];
  std::vector<Wanted> by_from(wanted.size());
  {
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    for (const Wanted& w : wanted) by_from[next[w.from]++] = w;
  }
  std::vector<Wanted>().swap(wanted);
  for (std::size_t n = 0; n < factors.nodes(); ++n)
    if (first[n + 1] - first[n] > 1)
      std::sort(by_from.begin() + first[n], by_from.begin() + first[n + 1],
                [](const Wanted& a, const Wanted& b) { return a.to < b.to; });
  std::uint64_t alike = 0;
  KORVEL_TRY(factors.for_each_step(h + 1, [&](std::uint32_t from, std::uint32_t to) {
    const auto group_end = by_from.begin() + first[from + 1];
    auto w = std::lower_bound(by_from.begin() + first[from], group_end, to,
                              [](const Wanted& a, std::uint32_t n) { return a.to < n; });
    for (; w != group_end && w->to == to; ++w) alike += w->paths;
  }));
  return alike;
}

// The paths that walk one edge on each of hops h, h + 1 and h + 2.
ExecResult<std::uint64_t> three_hops_alike(const Chain& chain, ChainFactors& factors, std::size_t h) {
  std::uint64_t alike = 0;
  KORVEL_TRY(factors.for_each_shared_edge({h, h + 1, h + 2}, [&](std::uint32_t src, std::uint32_t dst) {
    const auto [n0, n1] = ends_walked(chain, h, src, dst);
    const auto [m1, n2] = ends_walked(chain, h + 1, src, dst);
    const auto [m2, n3] = ends_walked(chain, h + 2, src, dst);
    if (n1 == m1 && n2 == m2) alike += paths_through(factors, h, {n0, n1, n2, n3});
  }));
  return alike;
}

// The number of qualifying paths, or none when the count cannot be made over factors.
ExecResult<std::optional<std::uint64_t>> count(const Chain& chain, const ExecutionContext& cx) {
  // Relationship uniqueness is honoured where the hops that must differ lie within three
  // consecutive hops h, h + 1, h + 2 (a pair of adjacent hops, or more with no ranged hop); anything
  // else is left to the usual execution. By inclusion and exclusion over the pairs' equalities, the
  // paths are the walks, less per pair the walks that use one edge on both of its hops, plus the
  // walks that use one edge on all three hops once for each pair of pairs less each triple: any
  // two pairs of three hops tie all three.
  const auto& pairs = chain.distinct_hops;
  const std::size_t h = pairs.empty() ? 0 : pairs.front().first;
  std::size_t span = 0;
  for (const auto& [i, j] : pairs) span = std::max(span, j - h);
  if (span > 2) return std::nullopt;
  if (span == 2 && std::ranges::any_of(chain.hops, [](const plan::Expand* hop) { return hop->var_length_.has_value(); }))
    return std::nullopt;
  ChainFactors factors(chain, cx);
  const std::size_t k = chain.hops.size();
  // The paths through position m are those reaching a node there times those leaving it, so the
  // counts are carried from both ends to the middle, where the first and last hops can be read off
  // the degrees. The corrections read the counts before the hops h and h + 1 and past h + 2.
  const std::size_t m = (k + 1) / 2;
  std::size_t forward_to = m, backward_to = m;
  if (!pairs.empty()) {
    forward_to = std::max(forward_to, h + span - 1);
    backward_to = std::min(backward_to, h + 2);
  }
  KORVEL_ASSIGN_OR_RETURN(bool ok, factors.build({}, forward_to, backward_to));
  if (!ok) return std::nullopt;
  std::uint64_t total = 0;
  const auto& reaching = factors.forward(m);
  const auto& leaving = factors.backward(m);
  for (std::size_t n = 0; n < reaching.size(); ++n) total += reaching[n] * leaving[n];
  // Unsigned arithmetic wraps, so the terms may be added in any order: the result is exact.
  for (const auto& [i, j] : pairs) {
    KORVEL_ASSIGN_OR_RETURN(std::uint64_t alike,
                            j == i + 1 ? adjacent_hops_alike(factors, i) : outer_hops_alike(chain, factors, i));
    total -= alike;
  }
  if (pairs.size() >= 2) {
    KORVEL_ASSIGN_OR_RETURN(std::uint64_t all_alike, three_hops_alike(chain, factors, h));
    total += (pairs.size() == 2 ? 1 : 2) * all_alike;
  }
  return total;
}

}  // namespace

ExecResult<std::optional<RowList>> count_paths_over_factors(const plan::Aggregate& op, const ExecutionContext& cx) {
  if (cx.outer != nullptr || current_row_cap()) return std::nullopt;
  std::optional<Chain> chain = find_chain(*op.input_);
  if (!chain || !counts_paths(op, *chain)) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::uint64_t> total, count(*chain, cx));
  if (!total) return std::nullopt;
  Row row;
  for (const plan::AggregateItem& item : op.aggregates_) {
    row.insert_or_assign(item.name_, RuntimeValue::integer(static_cast<std::int64_t>(*total)));
  }
  RowList out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace korvel::exec
