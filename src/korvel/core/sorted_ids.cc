#include "korvel/core/sorted_ids.h"

#include <algorithm>

namespace korvel::core {
namespace {

// An id as a number in the order of ids.
double id_number(const NodeId& id) {
  return static_cast<double>(id.big_endian_half(0)) * 18446744073709551616.0 + static_cast<double>(id.big_endian_half(8));
}

}  // namespace

std::size_t lower_bound_id(std::span<const NodeId> ids, const NodeId& key) {
  constexpr std::size_t kHalveBelow = 64;
  constexpr int kGuesses = 6;
  std::size_t lo = 0;
  std::size_t hi = ids.size();  // the answer is in [lo, hi]
  const double k = id_number(key);
  for (int guess = 0; guess < kGuesses && hi - lo > kHalveBelow; ++guess) {
    const double a = id_number(ids[lo]);
    const double b = id_number(ids[hi - 1]);
    if (!(a < k && k < b)) break;
    const double at = (k - a) / (b - a) * static_cast<double>(hi - 1 - lo);
    const std::size_t g = std::min(hi - 1, lo + static_cast<std::size_t>(at));
    if (ids[g] < key) {
      lo = g + 1;
    } else if (key < ids[g]) {
      hi = g;
    } else if (g == lo || ids[g - 1] < key) {
      return g;  // the first id equal to the key
    } else {
      hi = g;
    }
  }
  return static_cast<std::size_t>(std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(lo),
                                                   ids.begin() + static_cast<std::ptrdiff_t>(hi), key) -
                                  ids.begin());
}

}  // namespace korvel::core
