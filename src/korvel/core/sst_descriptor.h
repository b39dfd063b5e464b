// The manifest's record of one immutable table file: identity, kind, scope, location, key, LSN
// and schema-version ranges, statistics and side-car files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/core/json_reader.h"
#include "korvel/core/json_writer.h"
#include "korvel/core/table_stats.h"

namespace korvel::core {

enum class SstKind : std::uint8_t { Nodes = 0, EdgesFwd = 1, EdgesInv = 2, VectorGraph = 3, TextIndex = 4 };

// "Nodes", "EdgesFwd", "EdgesInv", "VectorGraph", "TextIndex".
std::string_view sst_kind_name(SstKind kind);

// A table key: node id, or source / destination node id of an edge table. Ordered bytewise.
using SstKey = std::array<std::uint8_t, 16>;

struct BloomDescriptor {
  std::string path_;  // relative to the namespace root
  std::uint32_t size_bytes_ = 0;
  std::uint64_t key_count_ = 0;
  std::uint8_t bits_per_key_ = 0;
  std::uint32_t block_count_ = 0;
  std::uint64_t xxhash3_64_ = 0;  // XXH3-64 of the side-car bytes before its 8-byte trailer
  friend bool operator==(const BloomDescriptor&, const BloomDescriptor&) = default;
};

struct LabelCount {
  std::uint32_t label_id_ = 0;
  std::uint64_t count_ = 0;
  friend bool operator==(const LabelCount&, const LabelCount&) = default;
};

struct LabelIndexDescriptor {
  std::string path_;
  std::uint64_t size_bytes_ = 0;
  std::uint64_t label_count_ = 0;
  std::uint64_t posting_count_ = 0;
  std::vector<LabelCount> per_label_counts_;  // ascending by label id
  friend bool operator==(const LabelIndexDescriptor&, const LabelIndexDescriptor&) = default;
};

struct UniquePropertyIndexDescriptor {
  std::string property_;
  std::string path_;
  std::uint64_t size_bytes_ = 0;
  std::uint64_t entry_count_ = 0;
  friend bool operator==(const UniquePropertyIndexDescriptor&, const UniquePropertyIndexDescriptor&) = default;
};

struct EqualityIndexDescriptor {
  std::string property_;
  std::string path_;
  std::uint64_t size_bytes_ = 0;
  std::uint64_t distinct_values_ = 0;
  friend bool operator==(const EqualityIndexDescriptor&, const EqualityIndexDescriptor&) = default;
};

struct SstDescriptor {
  base::Uuid id_{};
  SstKind kind_ = SstKind::Nodes;
  std::string scope_;  // empty for a node table, the edge type for an edge table
  std::uint32_t level_ = 0;
  std::string path_;  // "sst/level{}/{}", relative to the namespace root
  std::uint64_t size_bytes_ = 0;
  std::uint64_t row_count_ = 0;
  base::Timestamp created_at_{};
  SstKey min_key_{};
  SstKey max_key_{};
  std::uint64_t min_lsn_ = 0;
  std::uint64_t max_lsn_ = 0;
  std::uint64_t schema_version_min_ = 0;
  std::uint64_t schema_version_max_ = 0;
  std::vector<PropertyColumnStats> property_stats_;
  KindSpecificStats kind_specific_;
  std::optional<BloomDescriptor> bloom_;
  std::vector<UniquePropertyIndexDescriptor> unique_property_indices_;
  std::vector<EqualityIndexDescriptor> equality_property_indices_;
  std::optional<LabelIndexDescriptor> label_index_;
  std::vector<PerLabelPropertyStat> per_label_property_stats_;

  // The 21 keys in field order, every key every time (an absent side-car as null).
  void to_json(JsonWriter& w) const;
  static JsonResult<SstDescriptor> from_json(JsonReader& r);

  friend bool operator==(const SstDescriptor&, const SstDescriptor&) = default;
};

// The manifest's "ssts" array.
JsonResult<std::vector<SstDescriptor>> read_sst_list(JsonReader& r);

// The key codec: 16 bytes as 24 characters of padded standard base64. Reading refuses anything
// but the canonical text ("base64 decode: ...") and a decoded length other than 16
// ("expected 16 bytes, got N").
void write_key_base64(const SstKey& key, JsonWriter& w);
JsonResult<SstKey> read_key_base64(JsonReader& r);

// RFC 3339 with Z and 0, 3, 6 or 9 fraction digits; reading accepts any offset and converts to UTC.
void write_timestamp(const base::Timestamp& t, JsonWriter& w);
JsonResult<base::Timestamp> read_timestamp(JsonReader& r);
// A UUID in any of its four text shapes.
JsonResult<base::Uuid> read_uuid(JsonReader& r);

}  // namespace korvel::core
