// Statistics a table descriptor carries about its table file: per-column and per-label extremes,
// null counts and distinct-value sketches, and figures particular to the table's kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel/core/json_reader.h"
#include "korvel/core/json_writer.h"

namespace korvel::core {

// One typed value; the variants mirror the scalar data types, in the same order.
class StatScalar {
 public:
  enum class Kind : std::uint8_t {
    Bool, Int32, Int64, Float32, Float64, Utf8, LargeUtf8, Binary, Date32, TimestampMicrosUtc
  };
  struct Utf8 {
    std::string value_;
    friend bool operator==(const Utf8&, const Utf8&) = default;
  };
  struct LargeUtf8 {
    std::string value_;
    friend bool operator==(const LargeUtf8&, const LargeUtf8&) = default;
  };
  struct Date32 {
    std::int32_t days_ = 0;
    friend bool operator==(const Date32&, const Date32&) = default;
  };
  struct TimestampMicrosUtc {
    std::int64_t micros_ = 0;
    friend bool operator==(const TimestampMicrosUtc&, const TimestampMicrosUtc&) = default;
  };
  using Variant = std::variant<bool, std::int32_t, std::int64_t, float, double, Utf8, LargeUtf8,
                               std::vector<std::uint8_t>, Date32, TimestampMicrosUtc>;

  StatScalar() = default;
  explicit StatScalar(Variant v) : value_(std::move(v)) {}
  static StatScalar boolean(bool v) { return StatScalar(Variant(std::in_place_index<0>, v)); }
  static StatScalar int32(std::int32_t v) { return StatScalar(Variant(std::in_place_index<1>, v)); }
  static StatScalar int64(std::int64_t v) { return StatScalar(Variant(std::in_place_index<2>, v)); }
  static StatScalar float32(float v) { return StatScalar(Variant(std::in_place_index<3>, v)); }
  static StatScalar float64(double v) { return StatScalar(Variant(std::in_place_index<4>, v)); }
  static StatScalar utf8(std::string v) { return StatScalar(Variant(std::in_place_index<5>, Utf8{std::move(v)})); }
  static StatScalar large_utf8(std::string v) {
    return StatScalar(Variant(std::in_place_index<6>, LargeUtf8{std::move(v)}));
  }
  static StatScalar binary(std::vector<std::uint8_t> v) {
    return StatScalar(Variant(std::in_place_index<7>, std::move(v)));
  }
  static StatScalar date32(std::int32_t days) { return StatScalar(Variant(std::in_place_index<8>, Date32{days})); }
  static StatScalar timestamp_micros_utc(std::int64_t micros) {
    return StatScalar(Variant(std::in_place_index<9>, TimestampMicrosUtc{micros}));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value_); }

  // Same variant and equal payload; floats by IEEE comparison.
  friend bool operator==(const StatScalar&, const StatScalar&) = default;

 private:
  Variant value_;
};

struct PropertyColumnStats {
  std::string name_;  // the node-table column, "prop_" + property name
  std::uint64_t null_count_ = 0;
  std::optional<StatScalar> min_;
  std::optional<StatScalar> max_;
  std::optional<std::vector<std::uint8_t>> ndv_estimate_;  // serialized distinct-value sketch
  friend bool operator==(const PropertyColumnStats&, const PropertyColumnStats&) = default;
};

struct PerLabelPropertyStat {
  std::uint32_t label_id_ = 0;
  std::string property_;
  std::uint64_t null_count_ = 0;
  std::optional<StatScalar> min_;
  std::optional<StatScalar> max_;
  std::optional<std::vector<std::uint8_t>> ndv_estimate_;
  friend bool operator==(const PerLabelPropertyStat&, const PerLabelPropertyStat&) = default;
};

// Counter i holds the number of keys with floor(log2(partners)) == i.
struct DegreeHistogram {
  static constexpr std::size_t kBuckets = 64;
  std::array<std::uint32_t, kBuckets> counts_{};
  std::uint64_t max_degree_ = 0;
  std::uint64_t sum_degree_ = 0;

  // Adds one key with `partners` (>= 1) partners, saturating every figure.
  void add_key(std::uint64_t partners);

  friend bool operator==(const DegreeHistogram&, const DegreeHistogram&) = default;
};

struct NodeTableStats {
  std::uint64_t tombstone_count_ = 0;
  friend bool operator==(const NodeTableStats&, const NodeTableStats&) = default;
};

struct EdgeTableStats {
  std::uint64_t key_count_ = 0;
  std::uint64_t tombstone_count_ = 0;
  DegreeHistogram degree_histogram_;
  friend bool operator==(const EdgeTableStats&, const EdgeTableStats&) = default;
};

struct VectorGraphStats {
  std::uint32_t dim_ = 0;
  std::string metric_;  // free text
  std::uint64_t point_count_ = 0;
  std::uint64_t r_ = 0;
  std::uint64_t l_build_ = 0;
  float alpha_ = 0.0f;
  std::uint32_t entry_medoid_ = 0;
  friend bool operator==(const VectorGraphStats&, const VectorGraphStats&) = default;
};

struct TextIndexStats {
  std::uint64_t doc_count_ = 0;
  std::uint64_t term_count_ = 0;
  std::uint64_t total_len_ = 0;
  friend bool operator==(const TextIndexStats&, const TextIndexStats&) = default;
};

// Variants in the declared order: Nodes, Edges, VectorGraph, TextIndex.
using KindSpecificStats = std::variant<NodeTableStats, EdgeTableStats, VectorGraphStats, TextIndexStats>;

// JSON forms, written inside a table descriptor. A non-finite float extreme is written as null
// (absent): the document has no number for it.
void write_stat_scalar(const std::optional<StatScalar>& scalar, JsonWriter& w);
JsonResult<std::optional<StatScalar>> read_stat_scalar(JsonReader& r);
void write_property_column_stats(const std::vector<PropertyColumnStats>& stats, JsonWriter& w);
JsonResult<std::vector<PropertyColumnStats>> read_property_column_stats(JsonReader& r);
void write_per_label_property_stats(const std::vector<PerLabelPropertyStat>& stats, JsonWriter& w);
JsonResult<std::vector<PerLabelPropertyStat>> read_per_label_property_stats(JsonReader& r);
// {"kind":"Edges",...}. A non-finite VectorGraph alpha has no JSON number: check_kind_specific
// tells the manifest writer to refuse it.
void write_kind_specific(const KindSpecificStats& stats, JsonWriter& w);
JsonResult<KindSpecificStats> read_kind_specific(JsonReader& r);
JsonResult<void> check_kind_specific(const KindSpecificStats& stats);
JsonResult<DegreeHistogram> read_degree_histogram(JsonReader& r);

}  // namespace korvel::core
