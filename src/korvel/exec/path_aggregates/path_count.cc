#include "korvel/exec/path_aggregates/path_count.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "korvel/exec/path_aggregates/path_chain.h"

namespace korvel::exec {
namespace {

using core::Row;
using core::RuntimeValue;

// count(*), or count of a node of the chain (never null on a path), each without DISTINCT.
bool counts_paths(const plan::Aggregate& op, const Chain& chain) {
  if (!op.group_keys_.empty() || op.aggregates_.empty()) return false;
  for (const plan::AggregateItem& item : op.aggregates_) {
    const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call_.call_);
    if (count == nullptr || count->distinct_) return false;
    if (!count->argument_) continue;
    if (!count->argument_->is<cypher::Expr::Variable>() ||
        !position_of(chain.nodes, count->argument_->as<cypher::Expr::Variable>().identifier.name)) {
      return false;
    }
  }
  return true;
}

// The number of qualifying paths, or none when the count cannot be made over factors.
ExecResult<std::optional<std::uint64_t>> count(const Chain& chain, const ExecutionContext& cx) {
  // Relationship uniqueness over one pair of adjacent hops is a correction below; anything else
  // is left to the usual execution.
  if (chain.distinct_hops.size() > 1) return std::nullopt;
  if (chain.distinct_hops.size() == 1 && chain.distinct_hops.front().second != chain.distinct_hops.front().first + 1)
    return std::nullopt;
  ChainFactors factors(chain, cx);
  const std::size_t k = chain.hops.size();
  // The paths through position m are those reaching a node there times those leaving it, so the
  // counts are carried from both ends to the middle, where the first and last hops can be read off
  // the degrees. The correction reads the counts before the pair and two positions past it.
  const std::size_t m = (k + 1) / 2;
  std::size_t forward_to = m, backward_to = m;
  if (!chain.distinct_hops.empty()) {
    forward_to = std::max(forward_to, chain.distinct_hops.front().first);
    backward_to = std::min(backward_to, chain.distinct_hops.front().first + 2);
  }
  KORVEL_ASSIGN_OR_RETURN(bool ok, factors.build({}, forward_to, backward_to));
  if (!ok) return std::nullopt;
  std::uint64_t total = 0;
  const auto& reaching = factors.forward(m);
  const auto& leaving = factors.backward(m);
  for (std::size_t n = 0; n < reaching.size(); ++n) total += reaching[n] * leaving[n];
  if (chain.distinct_hops.empty()) return total;
  // Take away the paths that walk one edge on both hops of the pair.
  const std::size_t h = chain.distinct_hops.front().first;
  const auto& before = factors.forward(h);
  const auto& after = factors.backward(h + 2);
  std::uint64_t twice = 0;
  KORVEL_TRY(factors.for_each_edge_walked_twice(
      h, [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        twice += before[x] * factors.weight(h + 1, y) * factors.weight(h + 2, z) * after[z];
      }));
  return total - twice;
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
