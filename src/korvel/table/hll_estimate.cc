// Merging stored sketches and reading a distinct-value count out of one.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvel/table/hll.h"

namespace korvel::table {

core::StorageResult<void> HllSketch::merge(HllSketch& target, const HllSketch& other) {
  if (target.precision_ != other.precision_) {
    return std::unexpected(core::StorageError::invariant(
        fmt::format("HLL merge precision mismatch: {} vs {}", target.precision_, other.precision_)));
  }
  // Equal precisions mean equal register counts: decoding checks the length against it.
  for (std::size_t i = 0; i < target.registers_.size(); ++i) {
    if (other.registers_[i] > target.registers_[i]) target.registers_[i] = other.registers_[i];
  }
  return {};
}

std::uint64_t HllSketch::estimate(const HllSketch& sketch) {
  const unsigned p = sketch.precision_;
  const double m = std::ldexp(1.0, static_cast<int>(p));
  double alpha = 0.7213 / (1.0 + 1.079 / m);
  if (p == 4) alpha = 0.673;
  if (p == 5) alpha = 0.697;
  if (p == 6) alpha = 0.709;
  double sum = 0.0;
  std::size_t zeros = 0;
  for (std::uint8_t r : sketch.registers_) {
    sum += std::ldexp(1.0, -static_cast<int>(r));
    if (r == 0) ++zeros;
  }
  double e = alpha * m * m / sum;
  // Small counts: linear counting over the empty registers is far more exact there.
  if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / static_cast<double>(zeros));
  const double rounded = std::round(e);
  if (std::isnan(rounded) || rounded < 0.0) return 0;
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace korvel::table
