/*
 * Builds HyperLogLog sketches and converts them to and from their stored form. Columns and single
 * scalars go through the same per-type hash helpers, so equal values of one type get equal hashes
 * either way. The top bits of a hash choose a register and the remaining bits give a rank; a
 * register keeps the largest rank it has seen, so neither order nor repetition changes a sketch.
 */
#include "korvel/table/hll.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "korvel/base/hash.h"

namespace korvel::table {
namespace {

constexpr std::uint8_t kMagic[4] = {0x48, 0x4C, 0x4C, 0x2B};
constexpr std::size_t kHeaderBytes = 8;

std::uint64_t hash_raw(const void* data, std::size_t size) {
  return base::xxh3_64(std::span(static_cast<const std::uint8_t*>(data), size));
}

// Lays the value out in little-endian order whatever the host uses. The width matters too: an
// Int32 of 1 is hashed as 01 00 00 00, an Int64 of 1 as eight bytes.
template <class U>
std::uint64_t hash_le(U v) {
  std::uint8_t b[sizeof(U)];
  for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return hash_raw(b, sizeof b);
}

std::uint64_t hash_bool(bool v) {
  const std::uint8_t b = v ? 1 : 0;
  return hash_raw(&b, 1);
}
std::uint64_t hash_i32(std::int32_t v) { return hash_le(static_cast<std::uint32_t>(v)); }
std::uint64_t hash_i64(std::int64_t v) { return hash_le(static_cast<std::uint64_t>(v)); }
// NaNs come in many bit patterns; without one common pattern each would count as another distinct
// value.
std::uint64_t hash_f32(float v) {
  return hash_le(std::isnan(v) ? 0x7FC00000U : std::bit_cast<std::uint32_t>(v));
}
std::uint64_t hash_f64(double v) {
  return hash_le(std::isnan(v) ? 0x7FF8000000000000ULL : std::bit_cast<std::uint64_t>(v));
}
std::uint64_t hash_bytes(std::string_view v) { return hash_raw(v.data(), v.size()); }

// The cast is unchecked, so the caller must first have matched the column's type id to ArrayT.
// Nulls are skipped.
template <class ArrayT, class Hash>
void fold(HllSketch& sketch, const arrow::Array& column, Hash hash) {
  const auto& typed = static_cast<const ArrayT&>(column);
  for (std::int64_t i = 0; i < typed.length(); ++i)
    if (!typed.IsNull(i)) sketch.add_hash(hash(typed.GetView(i)));
}

}  // namespace

// registers_ holds 2^precision_ entries, here 1024, so an index of precision_ bits stays in range.
HllSketch::HllSketch()
    : precision_(kDefaultPrecision), registers_(std::size_t{1} << kDefaultPrecision, 0) {}

void HllSketch::add_hash(std::uint64_t hash) {
  const unsigned p = precision_;
  const std::uint64_t index = hash >> (64 - p);
  const std::uint64_t rest = hash & (~std::uint64_t{0} >> p);
  // With p = 10, the hash 0x0060000000000000 gives index 1 and a rest whose highest set bit is bit
  // 53: 10 leading zeros, so rank 1. A rest of zero takes the largest rank, 65 - p, here 55. Rank
  // 0 never occurs, which leaves 0 to mean an untouched register.
  const unsigned rank = rest == 0 ? 65 - p : static_cast<unsigned>(std::countl_zero(rest)) - p + 1;
  const auto stored = static_cast<std::uint8_t>(rank > 255 ? 255 : rank);
  if (registers_[index] < stored) registers_[index] = stored;
}

void HllSketch::add_column(const arrow::Array& column, const core::DataType& data_type) {
  using core::DataTypeKind;
  // Each case checks the array's real type before fold casts it; a mismatch is skipped without an
  // error.
  const arrow::DataType& type = *column.type();
  switch (data_type.kind_) {
    case DataTypeKind::Bool:
      if (type.id() == arrow::Type::BOOL) fold<arrow::BooleanArray>(*this, column, hash_bool);
      break;
    case DataTypeKind::Int32:
      if (type.id() == arrow::Type::INT32) fold<arrow::Int32Array>(*this, column, hash_i32);
      break;
    case DataTypeKind::Int64:
      if (type.id() == arrow::Type::INT64) fold<arrow::Int64Array>(*this, column, hash_i64);
      break;
    case DataTypeKind::Float32:
      if (type.id() == arrow::Type::FLOAT) fold<arrow::FloatArray>(*this, column, hash_f32);
      break;
    case DataTypeKind::Float64:
      if (type.id() == arrow::Type::DOUBLE) fold<arrow::DoubleArray>(*this, column, hash_f64);
      break;
    case DataTypeKind::Utf8:
      if (type.id() == arrow::Type::STRING) fold<arrow::StringArray>(*this, column, hash_bytes);
      break;
    case DataTypeKind::LargeUtf8:
      if (type.id() == arrow::Type::LARGE_STRING)
        fold<arrow::LargeStringArray>(*this, column, hash_bytes);
      break;
    case DataTypeKind::Binary:
      if (type.id() == arrow::Type::BINARY) fold<arrow::BinaryArray>(*this, column, hash_bytes);
      break;
    case DataTypeKind::Date32:
      if (type.id() == arrow::Type::DATE32) fold<arrow::Date32Array>(*this, column, hash_i32);
      break;
    // The unit is compared as well, because the raw integer is hashed: the same instant in
    // milliseconds would be another number.
    case DataTypeKind::TimestampMicrosUtc:
      if (type.id() == arrow::Type::TIMESTAMP &&
          static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO)
        fold<arrow::TimestampArray>(*this, column, hash_i64);
      break;
    default:
      break;  // vectors and Json are not sketched
  }
}

bool HllSketch::is_empty() const {
  for (std::uint8_t r : registers_)
    if (r != 0) return false;
  return true;
}

std::vector<std::uint8_t> HllSketch::encode() const {
  // Sized once and written in place: appending to a reserved vector sends GCC's overflow check
  // down the growth path, where it warns about a destination it takes for empty.
  std::vector<std::uint8_t> out(kHeaderBytes + registers_.size(), 0);
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  // Bytes 6 and 7 keep the zeros of the fill. At precision 10 the result is 8 + 1024 = 1032 bytes.
  out[4] = 1;  // format version
  out[5] = precision_;
  std::copy(registers_.begin(), registers_.end(), out.begin() + kHeaderBytes);
  return out;
}

core::StorageResult<HllSketch> HllSketch::decode(std::span<const std::uint8_t> bytes) {
  auto fail = [](std::string message) {
    return std::unexpected(core::StorageError::invariant(std::move(message)));
  };
  // The length comes first, since the checks after it read fixed header offsets.
  if (bytes.size() < kHeaderBytes) return fail(fmt::format("HLL sketch too short: {} bytes", bytes.size()));
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return fail("HLL sketch has invalid magic");
  if (bytes[4] != 1) return fail(fmt::format("HLL sketch unsupported version {}", bytes[4]));
  const std::uint8_t p = bytes[5];
  // Must precede the shift below, which is undefined for a precision of 64 or more.
  if (p < kMinPrecision || p > kMaxPrecision)
    return fail(fmt::format("HLL sketch precision {} out of range", p));
  const std::size_t declared = std::size_t{1} << p;
  if (bytes.size() - kHeaderBytes != declared)
    return fail(fmt::format("HLL sketch register count mismatch: declared {} bytes, got {}", declared,
                            bytes.size() - kHeaderBytes));
  return HllSketch(p, std::vector<std::uint8_t>(bytes.begin() + kHeaderBytes, bytes.end()));
}

// Has to use the same helper per type as add_column, or a scalar would look like a value its
// column never held.
std::uint64_t hll_value_hash(const core::StatScalar& value) {
  using core::StatScalar;
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) return hash_bool(v);
        else if constexpr (std::is_same_v<T, std::int32_t>) return hash_i32(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) return hash_i64(v);
        else if constexpr (std::is_same_v<T, float>) return hash_f32(v);
        else if constexpr (std::is_same_v<T, double>) return hash_f64(v);
        else if constexpr (std::is_same_v<T, StatScalar::Utf8> || std::is_same_v<T, StatScalar::LargeUtf8>)
          return hash_bytes(v.value_);
        else if constexpr (std::is_same_v<T, StatScalar::Date32>) return hash_i32(v.days_);
        else if constexpr (std::is_same_v<T, StatScalar::TimestampMicrosUtc>) return hash_i64(v.micros_);
        else return hash_raw(v.data(), v.size());
      },
      value.value());
}

}  // namespace korvel::table
