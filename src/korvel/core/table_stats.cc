/*
 * Folds one key's partner count into a power-of-two histogram whose figures stop at their maximum
 * instead of wrapping.
 */
#include "korvel/core/table_stats.h"

#include <bit>
#include <limits>

namespace korvel::core {

void DegreeHistogram::add_key(std::uint64_t partners) {
  // Zero has no logarithm; its bucket index would be -1, outside the array.
  if (partners == 0) return;
  // 5 has bit width 3 and lands in bucket 2; the largest 64-bit count lands in 63, the last
  // bucket.
  const auto bucket = static_cast<std::size_t>(std::bit_width(partners) - 1);
  if (counts_[bucket] != std::numeric_limits<std::uint32_t>::max()) ++counts_[bucket];
  if (partners > max_degree_) max_degree_ = partners;
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - sum_degree_;
  sum_degree_ = partners > room ? std::numeric_limits<std::uint64_t>::max() : sum_degree_ + partners;
}

}  // namespace korvel::core
