// Small records a manifest lists: WAL segment descriptors and the declared vector and full-text
// indexes (declarations only: no index file exists for them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/json_reader.h"
#include "korvel/core/json_writer.h"

namespace korvel::core {

struct WalSegmentDescriptor {
  std::uint64_t seq_ = 0;
  std::string path_;  // the segment's object path, wal/<16 hex digits>.wal under the namespace
  std::uint64_t last_lsn_ = 0;
  std::optional<std::uint64_t> xxh3_;  // XXH3-64 of the whole segment object as written
  friend bool operator==(const WalSegmentDescriptor&, const WalSegmentDescriptor&) = default;
};

enum class VectorMetric : std::uint8_t { Cosine, Dot, Euclidean };
enum class VectorQuantization : std::uint8_t { None, Int8 };

// "cosine", "dot", "euclidean"; "none", "int8".
std::string_view vector_metric_name(VectorMetric metric);
std::string_view vector_quantization_name(VectorQuantization quantization);

struct VectorIndexDescriptor {
  std::string name_;
  std::string label_;
  std::string property_;
  std::uint32_t dim_ = 0;
  VectorMetric metric_ = VectorMetric::Cosine;
  std::uint64_t r_ = 0;
  std::uint64_t l_build_ = 0;
  float alpha_ = 0.0f;  // must be finite to be written
  VectorQuantization quantization_ = VectorQuantization::None;
  friend bool operator==(const VectorIndexDescriptor&, const VectorIndexDescriptor&) = default;
};

struct TextIndexDescriptor {
  std::string name_;
  std::string label_;
  std::vector<std::string> properties_;
  friend bool operator==(const TextIndexDescriptor&, const TextIndexDescriptor&) = default;
};

// JSON forms, written inside the manifest. A descriptor without xxh3 has no "xxh3" key.
void write_wal_segment(const WalSegmentDescriptor& d, JsonWriter& w);
JsonResult<WalSegmentDescriptor> read_wal_segment(JsonReader& r);
// A non-finite alpha has no JSON number; the manifest writer refuses it (see check_vector_index).
void write_vector_index(const VectorIndexDescriptor& d, JsonWriter& w);
JsonResult<void> check_vector_index(const VectorIndexDescriptor& d);
JsonResult<VectorIndexDescriptor> read_vector_index(JsonReader& r);
void write_text_index(const TextIndexDescriptor& d, JsonWriter& w);
JsonResult<TextIndexDescriptor> read_text_index(JsonReader& r);

}  // namespace korvel::core
