// The JSON form of WAL segment descriptors and index declarations.
#include <array>
#include <cmath>

#include "korvel/core/index_descriptors.h"
#include "korvel/core/json_record.h"

namespace korvel::core {
namespace {

// Position is the field number the switch in read_wal_segment dispatches on: 0 is seq, 3 is xxh3.
// Moving a name without moving its case would put a value in the wrong member.
constexpr std::array<std::string_view, 4> kWalFields = {"seq", "path", "last_lsn", "xxh3"};
// Paired by position with the cases in read_vector_index, where quantization, at 8, falls to the
// default branch. The spelling must stay equal to the keys in write_vector_index, or written
// records will not read back.
constexpr std::array<std::string_view, 9> kVectorFields = {"name", "label", "property", "dim", "metric",
                                                            "r", "l_build", "alpha", "quantization"};
constexpr std::array<std::string_view, 3> kTextFields = {"name", "label", "properties"};
// Position equals the numeric value of the VectorMetric enumerator, because the reader casts the
// matched index straight to the enum: "dot" is found at 1 and becomes VectorMetric::Dot.
constexpr std::array<std::string_view, 3> kMetricNames = {"cosine", "dot", "euclidean"};
constexpr std::array<std::string_view, 2> kQuantizationNames = {"none", "int8"};

}  // namespace

void write_wal_segment(const WalSegmentDescriptor& d, JsonWriter& w) {
  w.begin_object();
  w.key("seq");
  w.u64(d.seq_);
  w.key("path");
  w.string(d.path_);
  w.key("last_lsn");
  w.u64(d.last_lsn_);
  // Absence is expressed by leaving the key out, so a hash that happens to be 0 is still written
  // and stays distinct from no hash.
  if (d.xxh3_) {
    w.key("xxh3");
    w.u64(*d.xxh3_);
  }
  w.end_object();
}

JsonResult<WalSegmentDescriptor> read_wal_segment(JsonReader& r) {
  WalSegmentDescriptor d;
  const RecordShape shape{"WalSegmentDescriptor", kWalFields, first_fields(3), 3};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(d.seq_, in.read_u64());
      case 1: return assign(d.path_, in.read_string());
      case 2: return assign(d.last_lsn_, in.read_u64());
      default:
        // An explicit null is accepted as no hash, although the writer above never produces one.
        // It still has to be consumed, so that the reader moves on to what follows.
        if (in.peek() == JsonTokenKind::Null) {
          d.xxh3_.reset();
          return in.read_null();
        }
        return assign(d.xxh3_, in.read_u64());
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return d;
}

void write_vector_index(const VectorIndexDescriptor& d, JsonWriter& w) {
  w.begin_object();
  w.key("name");
  w.string(d.name_);
  w.key("label");
  w.string(d.label_);
  w.key("property");
  w.string(d.property_);
  w.key("dim");
  w.u64(d.dim_);
  w.key("metric");
  w.string(vector_metric_name(d.metric_));
  w.key("r");
  w.u64(d.r_);
  w.key("l_build");
  w.u64(d.l_build_);
  w.key("alpha");
  w.f32(d.alpha_);
  w.key("quantization");
  w.string(vector_quantization_name(d.quantization_));
  w.end_object();
}

// write_vector_index returns nothing and so cannot report a bad alpha; this check has to pass
// before it is called. NaN and both infinities are refused, with the index name in the message.
JsonResult<void> check_vector_index(const VectorIndexDescriptor& d) {
  if (!std::isfinite(d.alpha_)) {
    return std::unexpected(JsonError(JsonError::Kind::Custom,
                                     fmt::format("vector index '{}' has a non-finite alpha: {}", d.name_, d.alpha_)));
  }
  return {};
}

JsonResult<VectorIndexDescriptor> read_vector_index(JsonReader& r) {
  VectorIndexDescriptor d;
  const RecordShape shape{"VectorIndexDescriptor", kVectorFields, first_fields(8), 8};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(d.name_, in.read_string());
      case 1: return assign(d.label_, in.read_string());
      case 2: return assign(d.property_, in.read_string());
      // A dimension of 4294967296 or 1.5 is an error here, not a truncated value.
      case 3: return assign(d.dim_, in.read_u32());
      case 4: {
        auto m = read_unit_variant(in, kMetricNames, "enum VectorMetric");
        if (!m) return std::unexpected(m.error());
        d.metric_ = static_cast<VectorMetric>(*m);
        return {};
      }
      case 5: return assign(d.r_, in.read_u64());
      case 6: return assign(d.l_build_, in.read_u64());
      case 7: return assign(d.alpha_, in.read_f32());
      default: {
        auto q = read_unit_variant(in, kQuantizationNames, "enum VectorQuantization");
        if (!q) return std::unexpected(q.error());
        d.quantization_ = static_cast<VectorQuantization>(*q);
        return {};
      }
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return d;
}

void write_text_index(const TextIndexDescriptor& d, JsonWriter& w) {
  w.begin_object();
  w.key("name");
  w.string(d.name_);
  w.key("label");
  w.string(d.label_);
  w.key("properties");
  w.begin_array();
  // The order of the properties is kept, and an empty list still writes its key, with an empty
  // array.
  for (const auto& p : d.properties_) w.string(p);
  w.end_array();
  w.end_object();
}

JsonResult<TextIndexDescriptor> read_text_index(JsonReader& r) {
  TextIndexDescriptor d;
  const RecordShape shape{"TextIndexDescriptor", kTextFields, first_fields(3), 3};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(d.name_, in.read_string());
      case 1: return assign(d.label_, in.read_string());
      default: return assign(d.properties_, read_string_list(in));
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return d;
}

}  // namespace korvel::core
