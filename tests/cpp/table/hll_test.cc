/*
 * Pins the HyperLogLog sketch from three sides: its encoded bytes, the registers a hash lands in,
 * and how column values become hashes. An encoded sketch is an 8-byte header followed by one byte
 * per register, 2^precision of them. Tests feed hashes through add_hash or whole Arrow arrays
 * through add_column, then look at registers() or compare sketches. The decoding tests start from
 * a well-formed buffer and spoil one part, so the error text shows which check refused it.
 */
#include "korvel/table/hll.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace korvel::table {
namespace {

using core::DataType;
using core::DataTypeKind;

// If decoding succeeds, this records a failure and returns an empty string, so the caller's
// comparison with the expected text fails too.
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
  auto decoded = HllSketch::decode(bytes);
  EXPECT_FALSE(decoded.has_value());
  return decoded ? "" : decoded.error().display();
}

// The register count is given apart from the precision, so a caller can build a buffer whose
// length contradicts its header.
std::vector<std::uint8_t> header(std::uint8_t version, std::uint8_t precision, std::size_t registers) {
  std::vector<std::uint8_t> bytes = {0x48, 0x4C, 0x4C, 0x2B, version, precision, 0, 0};
  bytes.resize(8 + registers, 0);
  return bytes;
}

int nonzero_registers(const HllSketch& sketch) {
  int n = 0;
  for (auto r : sketch.registers()) n += r != 0;
  return n;
}

TEST(HllSketch, FreshSketchEncodesAsHeaderAndZeroRegisters) {
  const HllSketch sketch;
  EXPECT_TRUE(sketch.is_empty());
  auto bytes = sketch.encode();
  // The default precision of 10 gives 1024 registers, plus 8 header bytes. The size must hold
  // before the slice below reads begin() + 8.
  ASSERT_EQ(bytes.size(), 1032u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<std::uint8_t>{0x48, 0x4C, 0x4C, 0x2B, 0x01, 0x0A, 0x00, 0x00}));
  for (std::size_t i = 8; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0);
}

TEST(HllSketch, RegisterIndexAndRank) {
  HllSketch sketch;
  // Top ten bits pick the register; the rank is the position of the first set bit below them.
  sketch.add_hash((std::uint64_t{5} << 54) | (std::uint64_t{1} << 50));  // first set bit is 4th below
  sketch.add_hash(std::uint64_t{9} << 54);                                // nothing set below: 65 - 10
  // Bit 53 is the first below the index, so its rank is 1; register 5 keeps max(4, 1) = 4.
  sketch.add_hash((std::uint64_t{5} << 54) | (std::uint64_t{1} << 53));  // smaller rank does not lower
  EXPECT_EQ(sketch.registers()[5], 4);
  EXPECT_EQ(sketch.registers()[9], 55);
  EXPECT_EQ(nonzero_registers(sketch), 2);
}

TEST(HllSketch, DecodeChecksInOrder) {
  // Seven zero bytes also lack the magic, so this message proves that length is checked first.
  EXPECT_EQ(decode_error(std::vector<std::uint8_t>(7, 0)), "invariant violation: HLL sketch too short: 7 bytes");
  auto bad_magic = header(1, 10, 1024);
  bad_magic[0] = 'h';
  EXPECT_EQ(decode_error(bad_magic), "invariant violation: HLL sketch has invalid magic");
  EXPECT_EQ(decode_error(header(2, 10, 1024)), "invariant violation: HLL sketch unsupported version 2");
  // Eight registers match 2^3, so only the range check can refuse precision 3; precision 19 with
  // no registers shows that range is checked before the count.
  EXPECT_EQ(decode_error(header(1, 3, 8)), "invariant violation: HLL sketch precision 3 out of range");
  EXPECT_EQ(decode_error(header(1, 19, 0)), "invariant violation: HLL sketch precision 19 out of range");
  EXPECT_EQ(decode_error(header(1, 4, 0)),
            "invariant violation: HLL sketch register count mismatch: declared 16 bytes, got 0");

  auto small = header(1, 4, 16);
  small[6] = 0xAB;  // reserved bytes are not checked
  // Byte 10 is register 2, since registers start at byte 8.
  small[10] = 3;
  auto decoded = HllSketch::decode(small);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->precision(), 4);
  EXPECT_EQ(decoded->registers()[2], 3);
  EXPECT_TRUE(HllSketch::decode(header(1, 18, 1u << 18)).has_value());

  HllSketch round;
  round.add_hash(0x123456789abcdefULL);
  EXPECT_EQ(*HllSketch::decode(round.encode()), round);
}

TEST(HllSketch, ValueHashesFollowCanonicalBytes) {
  using core::StatScalar;
  // The two NaNs differ in sign and payload yet must hash alike, or one column of NaNs would count
  // as several distinct values. The zeros compare equal but differ in their sign bit, and they
  // stay distinct.
  const auto nan_a = std::bit_cast<double>(0x7FF8000000000001ULL);
  const auto nan_b = std::bit_cast<double>(0xFFF0000000000003ULL);
  EXPECT_EQ(hll_value_hash(StatScalar::float64(nan_a)), hll_value_hash(StatScalar::float64(nan_b)));
  EXPECT_NE(hll_value_hash(StatScalar::float64(0.0)), hll_value_hash(StatScalar::float64(-0.0)));
  // The logical type does not enter the hash, but the width does: 7 as four bytes matches a date,
  // and 7 as eight bytes matches a timestamp.
  EXPECT_EQ(hll_value_hash(StatScalar::int32(7)), hll_value_hash(StatScalar::date32(7)));
  EXPECT_EQ(hll_value_hash(StatScalar::int64(7)), hll_value_hash(StatScalar::timestamp_micros_utc(7)));
  EXPECT_NE(hll_value_hash(StatScalar::int32(7)), hll_value_hash(StatScalar::int64(7)));
  EXPECT_EQ(hll_value_hash(StatScalar::utf8("ab")), hll_value_hash(StatScalar::binary({'a', 'b'})));
}

TEST(HllSketch, AddColumnFoldsNonNullValuesOfTheMatchingArrayType) {
  arrow::DoubleBuilder nans;
  ASSERT_TRUE(nans.Append(std::bit_cast<double>(0x7FF8000000000001ULL)).ok());
  ASSERT_TRUE(nans.Append(std::bit_cast<double>(0x7FF0000000000009ULL)).ok());
  ASSERT_TRUE(nans.AppendNull().ok());
  auto nan_column = *nans.Finish();
  HllSketch nan_sketch;
  nan_sketch.add_column(*nan_column, DataType::of(DataTypeKind::Float64));
  EXPECT_EQ(nonzero_registers(nan_sketch), 1);

  arrow::Int64Builder ints;
  ASSERT_TRUE(ints.AppendValues({1, 2, 3, 2, 1}).ok());
  auto int_column = *ints.Finish();
  HllSketch once, twice;
  once.add_column(*int_column, DataType::of(DataTypeKind::Int64));
  twice.add_column(*int_column, DataType::of(DataTypeKind::Int64));
  twice.add_column(*int_column, DataType::of(DataTypeKind::Int64));
  // A register keeps its maximum, so adding the same column again changes nothing.
  EXPECT_EQ(once, twice);
  // Three distinct values may share a register, so the test asks for two registers rather than
  // three.
  EXPECT_GE(nonzero_registers(once), 2);

  // Wrong array type for the declared type, unsketched types, and all-null columns add nothing.
  HllSketch untouched;
  untouched.add_column(*int_column, DataType::of(DataTypeKind::Int32));
  untouched.add_column(*int_column, DataType::of(DataTypeKind::Json));
  arrow::Int64Builder nulls;
  ASSERT_TRUE(nulls.AppendNulls(3).ok());
  untouched.add_column(**nulls.Finish(), DataType::of(DataTypeKind::Int64));
  EXPECT_TRUE(untouched.is_empty());
}

}  // namespace
}  // namespace korvel::table
