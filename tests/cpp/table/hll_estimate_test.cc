// Merging sketches and estimating distinct counts from them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/table/hll.h"

namespace korvel::table {
namespace {

// A sketch of precision `p` with the given registers set and every other register zero.
HllSketch sketch_of(std::uint8_t p, std::vector<std::pair<std::size_t, std::uint8_t>> set, std::uint8_t fill = 0) {
  // An eight-byte header with the precision at byte 5, followed by one byte per register:
  // precision 10 gives 1024 registers and 1032 bytes in all.
  std::vector<std::uint8_t> bytes = {0x48, 0x4C, 0x4C, 0x2B, 1, p, 0, 0};
  bytes.resize(8 + (std::size_t{1} << p), fill);
  for (auto [i, r] : set) bytes[8 + i] = r;
  auto decoded = HllSketch::decode(bytes);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed decode is reported
  // and an empty sketch is returned.
  EXPECT_TRUE(decoded.has_value());
  return decoded ? *decoded : HllSketch();
}

// Adds each value from `from` up to but not including `to`, so the true distinct count is to -
// from.
HllSketch sketch_of_range(std::int64_t from, std::int64_t to) {
  HllSketch s;
  for (std::int64_t i = from; i < to; ++i) s.add_hash(hll_value_hash(core::StatScalar::int64(i)));
  return s;
}

TEST(HllEstimate, SmallCountsAndTheConstants) {
  struct Case {
    HllSketch sketch;
    std::uint64_t expected;
  };
  // A register holding r adds 2^-r to the divisor, so sixteen ones sum to 8. At precision 18 with
  // every register 255, the sum is 2^18 * 2^-255 = 2^-237, and 2^36 divided by that is 2^273, far
  // beyond 64 bits.
  const Case cases[] = {
      {sketch_of(10, {}), 0},                  // linear counting: m * ln(1)
      {sketch_of(10, {{7, 1}}), 1},            // 1024 * ln(1024 / 1023) = 1.0005
      {sketch_of(10, {{3, 2}, {900, 3}}), 2},  // 1024 * ln(1024 / 1022) = 2.002
      {sketch_of(4, {}, 1), 22},               // no empty register: 0.673 * 16 * 16 / 8 = 21.5
      {sketch_of(5, {}, 1), 45},               // 0.697 * 32 * 32 / 16 = 44.6
      {sketch_of(6, {}, 1), 91},               // 0.709 * 64 * 64 / 32 = 90.8
      {sketch_of(18, {}, 255), std::numeric_limits<std::uint64_t>::max()},  // past 2^64: saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HllSketch::estimate(c.sketch), c.expected) << "precision " << int(c.sketch.precision());
  }
}

TEST(HllEstimate, LargeCountsStayWithinTheSketchError) {
  // Precision 10 has a standard error of 1.04 / 32, about 3.3%; allow three of them.
  for (std::int64_t n : {100, 5000, 200000}) {
    const double estimate = static_cast<double>(HllSketch::estimate(sketch_of_range(0, n)));
    EXPECT_NEAR(estimate, static_cast<double>(n), 0.1 * static_cast<double>(n)) << n;
  }
}

TEST(HllEstimate, MergeTakesRegisterMaximaAndRefusesOtherPrecisions) {
  HllSketch a = sketch_of(10, {{1, 5}, {2, 1}});
  // Either side can supply the maximum: register 1 keeps 5 over 3, register 2 rises from 1 to 4,
  // and register 9 goes from 0 to 7.
  ASSERT_TRUE(HllSketch::merge(a, sketch_of(10, {{1, 3}, {2, 4}, {9, 7}})).has_value());
  EXPECT_EQ(a, sketch_of(10, {{1, 5}, {2, 4}, {9, 7}}));

  HllSketch halves = sketch_of_range(0, 30000);
  // The ranges share 10000 values, so the union is 60000. Adding the two counts would give 70000,
  // outside the tolerance of 6000.
  ASSERT_TRUE(HllSketch::merge(halves, sketch_of_range(20000, 60000)).has_value());
  EXPECT_NEAR(static_cast<double>(HllSketch::estimate(halves)), 60000.0, 6000.0);

  HllSketch p10 = sketch_of(10, {{1, 5}});
  auto refused = HllSketch::merge(p10, sketch_of(12, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invariant violation: HLL merge precision mismatch: 10 vs 12");
  // A refused merge must leave its target as it was.
  EXPECT_EQ(p10, sketch_of(10, {{1, 5}}));
}

}  // namespace
}  // namespace korvel::table
