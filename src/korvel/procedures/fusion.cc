/*
 * Sums the contributions of both ranked lists per node in a map ordered by id, then sorts the
 * totals. A node found in one list only keeps that list's share.
 */
#include "korvel/procedures/fusion.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace korvel::procedures {
namespace {

// Maps a double to an integer that sorts in IEEE total order. Negative values have all bits but
// the sign flipped, so a larger magnitude sorts lower; -0.0 becomes -1, just below the 0 of +0.0.
// A NaN thus has a fixed place and cannot break the sort's ordering.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

void add_linear(const ScoredIds& list, double weight, std::map<core::NodeId, double>& accumulator) {
  if (list.empty()) return;
  const double first = list.front().second;
  const double last = list.back().second;
  // Relies on best-first order. Scores 8, 5, 2 give a range of 6 and normalise to 1, 0.5 and 0.
  const double range = first - last;
  for (const auto& [id, score] : list) {
    // A NaN range is not 0, so it normalises (to NaN) like any other range.
    const double norm = range != 0.0 ? (score - last) / range : 1.0;
    accumulator[id] += norm * weight;
  }
}

}  // namespace

ScoredIds fuse_rrf(const ScoredIds& dense, const ScoredIds& sparse, double rrf_k) {
  std::map<core::NodeId, double> accumulator;
  // With rrf_k 60, a node first in one list and third in the other gets 1/61 + 1/63, about 0.0323.
  for (const ScoredIds* list : {&dense, &sparse}) {
    for (std::size_t p = 0; p < list->size(); ++p)
      accumulator[(*list)[p].first] += 1.0 / ((static_cast<double>(p) + 1.0) + rrf_k);
  }
  return sort_fused(accumulator);
}

ScoredIds fuse_linear(const ScoredIds& dense, const ScoredIds& sparse, std::pair<double, double> weights) {
  std::map<core::NodeId, double> accumulator;
  add_linear(dense, weights.first, accumulator);
  add_linear(sparse, weights.second, accumulator);
  return sort_fused(accumulator);
}

ScoredIds sort_fused(const std::map<core::NodeId, double>& accumulator) {
  ScoredIds out(accumulator.begin(), accumulator.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.second) > total_order_key(b.second);
  });
  return out;
}

}  // namespace korvel::procedures
