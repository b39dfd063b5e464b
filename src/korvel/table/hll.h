// HyperLogLog sketch of the distinct values of a property, and its stored "HLL+" form:
//   0 magic "HLL+"   4 version u8 = 1   5 precision u8   6 reserved u16 = 0   8 registers (2^p bytes)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvel/core/schema.h"
#include "korvel/core/table_stats.h"
#include "korvel/core/storage_error.h"

namespace arrow {
class Array;
}

namespace korvel::table {

class HllSketch {
 public:
  static constexpr std::uint8_t kDefaultPrecision = 10;
  static constexpr std::uint8_t kMinPrecision = 4;
  static constexpr std::uint8_t kMaxPrecision = 18;

  // Precision 10, every register zero.
  HllSketch();

  void add_hash(std::uint64_t hash);
  // Folds every non-null value of a node-table column whose array type is the one the node table
  // layout gives `data_type`; any other column (and vector or Json types) adds nothing.
  void add_column(const arrow::Array& column, const core::DataType& data_type);

  // True when no value was ever added (all registers zero): such a sketch is not stored.
  bool is_empty() const;

  std::vector<std::uint8_t> encode() const;
  static core::StorageResult<HllSketch> decode(std::span<const std::uint8_t> bytes);

  // Register-wise maximum of `other` into `target`; both must have the same precision.
  static core::StorageResult<void> merge(HllSketch& target, const HllSketch& other);
  // The estimated number of distinct values added, with linear counting for small counts.
  static std::uint64_t estimate(const HllSketch& sketch);

  std::uint8_t precision() const { return precision_; }
  const std::vector<std::uint8_t>& registers() const { return registers_; }

  friend bool operator==(const HllSketch&, const HllSketch&) = default;

 private:
  HllSketch(std::uint8_t precision, std::vector<std::uint8_t> registers)
      : precision_(precision), registers_(std::move(registers)) {}

  std::uint8_t precision_;
  std::vector<std::uint8_t> registers_;
};

// XXH3-64 (seed 0) of the value's canonical bytes; all NaNs hash alike, 0.0 and -0.0 do not.
std::uint64_t hll_value_hash(const core::StatScalar& value);

}  // namespace korvel::table
