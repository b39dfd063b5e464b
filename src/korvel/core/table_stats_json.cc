// The JSON form of the table statistics records.
#include <array>
#include <cmath>

#include "korvel/core/json_record.h"
#include "korvel/core/table_stats.h"

namespace korvel::core {
namespace {

// Merges several lambdas into one callable, so that std::visit picks the branch by overload
// resolution on the type of the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The position of a name is its kind number: write_stat_scalar indexes this table with the
// scalar's kind(), and read_payload switches on the position found by read_scalar_name. "Utf8"
// stands at 5 and is read by case 5. Reordering or inserting here means changing the enumeration
// behind kind() and the switch in the same step.
constexpr std::array<std::string_view, 10> kScalarNames = {
    "Bool", "Int32", "Int64", "Float32", "Float64", "Utf8", "LargeUtf8", "Binary", "Date32", "TimestampMicrosUtc"};
constexpr std::array<std::string_view, 2> kScalarFields = {"type", "value"};
// The position of a name is the field number that the switch in read_column_stat works with, so
// the two must change together.
constexpr std::array<std::string_view, 5> kColumnFields = {"name", "null_count", "min", "max", "ndv_estimate"};
constexpr std::array<std::string_view, 6> kPerLabelFields = {"label_id", "property", "null_count",
                                                              "min",      "max",      "ndv_estimate"};
constexpr std::array<std::string_view, 3> kHistogramFields = {"counts", "max_degree", "sum_degree"};
// In the order of the alternatives of KindSpecificStats, because write_kind_specific picks the
// name by the variant's index(). kind_fields and empty_variant use the same numbers: "VectorGraph"
// is 2 in all of them.
constexpr std::array<std::string_view, 4> kKindNames = {"Nodes", "Edges", "VectorGraph", "TextIndex"};
constexpr std::array<std::string_view, 1> kNodesFields = {"tombstone_count"};
// The order in these field tables counts twice: it gives the case numbers in read_kind_field and
// the order of the elements when the statistics come as an array.
constexpr std::array<std::string_view, 3> kEdgesFields = {"key_count", "tombstone_count", "degree_histogram"};
constexpr std::array<std::string_view, 7> kVectorGraphFields = {"dim", "metric", "point_count", "r",
                                                                 "l_build", "alpha", "entry_medoid"};
constexpr std::array<std::string_view, 3> kTextIndexFields = {"doc_count", "term_count", "total_len"};

// Takes a number returned by read_kind_name, so the default branch stands for 3. The span points
// at a table with static storage and stays valid after the return.
std::span<const std::string_view> kind_fields(std::size_t kind) {
  switch (kind) {
    case 0: return kNodesFields;
    case 1: return kEdgesFields;
    case 2: return kVectorGraphFields;
    default: return kTextIndexFields;
  }
}

// Just the two floating-point kinds can hold NaN or an infinity, for which JSON has no number; the
// other kinds pass.
bool finite(const StatScalar& s) {
  if (auto f = s.get_if<float>()) return std::isfinite(*f);
  if (auto d = s.get_if<double>()) return std::isfinite(*d);
  return true;
}

void write_bytes(const std::vector<std::uint8_t>& bytes, JsonWriter& w) {
  w.begin_array();
  for (auto b : bytes) w.u64(b);
  w.end_array();
}

// An absent value becomes null and an empty list becomes [], so read_optional_bytes can tell the
// two apart.
void write_optional_bytes(const std::optional<std::vector<std::uint8_t>>& bytes, JsonWriter& w) {
  if (bytes) {
    write_bytes(*bytes, w);
  } else {
    w.null();
  }
}

// Reads the value in the form that belongs to `kind`, an index into kScalarNames. The kind can't
// be worked out from the JSON alone: Int32 and Date32 are both read as 32-bit integers, and Utf8
// and LargeUtf8 are both strings. The default branch is 9, the timestamp.
JsonResult<StatScalar> read_payload(JsonReader& r, std::size_t kind) {
  // Passes a read error on unchanged, or moves the value into the given StatScalar factory, so the
  // cases below need no error handling of their own.
  auto wrap = [](auto value, auto make) -> JsonResult<StatScalar> {
    if (!value) return std::unexpected(value.error());
    return make(std::move(*value));
  };
  switch (kind) {
    case 0: return wrap(r.read_bool(), StatScalar::boolean);
    case 1: return wrap(r.read_i32(), StatScalar::int32);
    case 2: return wrap(r.read_i64(), StatScalar::int64);
    case 3: return wrap(r.read_f32(), StatScalar::float32);
    case 4: return wrap(r.read_f64(), StatScalar::float64);
    case 5: return wrap(r.read_string(), StatScalar::utf8);
    case 6: return wrap(r.read_string(), StatScalar::large_utf8);
    case 7: return wrap(read_byte_list(r), StatScalar::binary);
    case 8: return wrap(r.read_i32(), StatScalar::date32);
    default: return wrap(r.read_i64(), StatScalar::timestamp_micros_utc);
  }
}

// Returns the position of the name in kScalarNames, for example 8 for "Date32". The comparison is
// exact, including case, and an unlisted name is an error.
JsonResult<std::size_t> read_scalar_name(JsonReader& r) {
  auto name = r.read_string_view("a statistics type name");
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < kScalarNames.size(); ++i) {
    if (kScalarNames[i] == *name) return i;
  }
  return std::unexpected(r.unknown_variant(*name, kScalarNames));
}

// {"type":..,"value":..} with the keys in any order: a value that comes first is marked and read
// once the type is known.
JsonResult<StatScalar> read_scalar(JsonReader& r) {
  // The array form, such as ["Int32",5], goes by position: the type has to come first, because
  // nothing is marked for a later read here.
  if (r.peek() == JsonTokenKind::BeginArray) {
    (void)r.begin_array("enum StatScalar");
    std::optional<StatScalar> out;
    std::size_t count = 0;
    std::size_t kind = 0;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (count == 0) {
        auto k = read_scalar_name(r);
        if (!k) return std::unexpected(k.error());
        kind = *k;
      } else if (count == 1) {
        auto v = read_payload(r, kind);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
      } else {
        // The element that is too many is counted but not read, so a third one reports a length of
        // 3.
        return std::unexpected(r.invalid_length(count + 1, "enum StatScalar with 2 elements"));
      }
      ++count;
    }
    // Reports 0 for [] and 1 for an array holding just the type name. Past this check both
    // elements were read, so `out` holds a value.
    if (count < 2) return std::unexpected(r.invalid_length(count, "enum StatScalar with 2 elements"));
    return std::move(*out);
  }
  if (auto ok = r.begin_object("enum StatScalar"); !ok) return std::unexpected(ok.error());
  std::optional<std::size_t> kind;
  // Where the value starts, set when "value" came before "type". For {"value":5,"type":"Int64"}
  // the 5 is skipped at first, the type then gives kind 2, and the reader goes back to read the 5
  // as a 64-bit integer.
  std::optional<std::size_t> held_value;
  std::optional<StatScalar> out;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "type") {
      if (kind) return std::unexpected(r.duplicate_field("type"));
      auto k = read_scalar_name(r);
      if (!k) return std::unexpected(k.error());
      kind = *k;
    } else if (**key == "value") {
      // A first "value" shows up in one of two places, held or already read, so both are tested to
      // catch a second one.
      if (held_value || out) return std::unexpected(r.duplicate_field("value"));
      if (kind) {
        auto v = read_payload(r, *kind);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
      } else {
        // The mark has to be taken before the skip, or it would point behind the value.
        held_value = r.mark();
        if (auto ok = r.skip_value(); !ok) return std::unexpected(ok.error());
      }
    } else if (auto ok = r.skip_value(); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Checked ahead of the value, so an empty object is reported as lacking "type", and the held
  // value below can count on a known kind.
  if (!kind) return std::unexpected(r.missing_field("type"));
  if (held_value) {
    // This position is behind the whole object. It is restored after the held value is read,
    // because the caller goes on from wherever the reader stands.
    const std::size_t end = r.mark();
    r.seek(*held_value);
    auto v = read_payload(r, *kind);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    r.seek(end);
  }
  // Reached with nothing in `out` when the object had a "type" but no "value".
  if (!out) return std::unexpected(r.missing_field("value"));
  return std::move(*out);
}

JsonResult<std::optional<std::vector<std::uint8_t>>> read_optional_bytes(JsonReader& r) {
  // Null is a successful result that holds an empty optional; a failure is the unexpected case, so
  // callers can tell "no bytes" from "bad bytes".
  if (r.peek() == JsonTokenKind::Null) {
    (void)r.read_null();
    return std::optional<std::vector<std::uint8_t>>();
  }
  auto bytes = read_byte_list(r);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// read_record passes in the position of a key in kColumnFields and the lambda fills that member of
// `s`. The bounds go through read_stat_scalar, which also takes null, the form the writer gives a
// missing or non-finite bound.
JsonResult<PropertyColumnStats> read_column_stat(JsonReader& r) {
  PropertyColumnStats s;
  const RecordShape shape{"PropertyColumnStats", kColumnFields, first_fields(2), 5};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(s.name_, in.read_string());
      case 1: return assign(s.null_count_, in.read_u64());
      case 2: return assign(s.min_, read_stat_scalar(in));
      case 3: return assign(s.max_, read_stat_scalar(in));
      default: return assign(s.ndv_estimate_, read_optional_bytes(in));
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return s;
}

// Works like read_column_stat, but label_id comes first and moves the numbers by one: min is field
// 3 here and field 2 there.
JsonResult<PerLabelPropertyStat> read_per_label_stat(JsonReader& r) {
  PerLabelPropertyStat s;
  const RecordShape shape{"PerLabelPropertyStat", kPerLabelFields, first_fields(3), 5};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(s.label_id_, in.read_u32());
      case 1: return assign(s.property_, in.read_string());
      case 2: return assign(s.null_count_, in.read_u64());
      case 3: return assign(s.min_, read_stat_scalar(in));
      case 4: return assign(s.max_, read_stat_scalar(in));
      default: return assign(s.ndv_estimate_, read_optional_bytes(in));
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return s;
}

// Every counter is read (so a wrong value fails at its element), then the count is checked.
JsonResult<std::array<std::uint32_t, DegreeHistogram::kBuckets>> read_counts(JsonReader& r) {
  std::array<std::uint32_t, DegreeHistogram::kBuckets> counts{};
  if (auto ok = r.begin_array("an array of 64 counters"); !ok) return std::unexpected(ok.error());
  std::size_t n = 0;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto c = r.read_u32();
    if (!c) return std::unexpected(c.error());
    // Entries past the last bucket are still parsed and counted but not stored, which keeps the
    // write inside the array and lets the message give the true length, such as 65.
    if (n < counts.size()) counts[n] = *c;
    ++n;
  }
  // Both messages in this function spell out 64, so they have to change along with kBuckets.
  if (n != DegreeHistogram::kBuckets) {
    return std::unexpected(r.custom(fmt::format("DegreeHistogram counts must have 64 entries, got {}", n)));
  }
  return counts;
}

// Reads field `field` of variant `kind` into `out`.
JsonResult<void> read_kind_field(JsonReader& r, std::size_t kind, std::size_t field, KindSpecificStats& out) {
  // The alternative that `out` already holds selects the branch, so `out` must come from
  // empty_variant for the same kind. The case numbers are positions in that kind's field table;
  // nodes have a single field and need no switch.
  return std::visit(
      Overloaded{
          [&](NodeTableStats& s) { return assign(s.tombstone_count_, r.read_u64()); },
          [&](EdgeTableStats& s) -> JsonResult<void> {
            switch (field) {
              case 0: return assign(s.key_count_, r.read_u64());
              case 1: return assign(s.tombstone_count_, r.read_u64());
              default: return assign(s.degree_histogram_, read_degree_histogram(r));
            }
          },
          [&](VectorGraphStats& s) -> JsonResult<void> {
            switch (field) {
              case 0: return assign(s.dim_, r.read_u32());
              case 1: return assign(s.metric_, r.read_string());
              case 2: return assign(s.point_count_, r.read_u64());
              case 3: return assign(s.r_, r.read_u64());
              case 4: return assign(s.l_build_, r.read_u64());
              case 5: return assign(s.alpha_, r.read_f32());
              default: return assign(s.entry_medoid_, r.read_u32());
            }
          },
          [&](TextIndexStats& s) -> JsonResult<void> {
            switch (field) {
              case 0: return assign(s.doc_count_, r.read_u64());
              case 1: return assign(s.term_count_, r.read_u64());
              default: return assign(s.total_len_, r.read_u64());
            }
          },
      },
      out);
}

// Makes the right alternative active before a field is read, since read_kind_field fills in an
// alternative and doesn't change which one is held.
KindSpecificStats empty_variant(std::size_t kind) {
  switch (kind) {
    case 0: return NodeTableStats{};
    case 1: return EdgeTableStats{};
    case 2: return VectorGraphStats{};
    default: return TextIndexStats{};
  }
}

// The position found is used as the variant index by empty_variant and as the table number by
// kind_fields.
JsonResult<std::size_t> read_kind_name(JsonReader& r) {
  auto name = r.read_string_view("a statistics kind name");
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == *name) return i;
  }
  return std::unexpected(r.unknown_variant(*name, kKindNames));
}

}  // namespace

void write_stat_scalar(const std::optional<StatScalar>& scalar, JsonWriter& w) {
  // A non-finite bound is written like a missing one, so it comes back from read_stat_scalar as an
  // empty optional: a NaN minimum doesn't survive the round trip.
  if (!scalar || !finite(*scalar)) {
    w.null();
    return;
  }
  w.begin_object();
  // With the type written ahead of the value, read_scalar can read the value as it arrives and
  // needn't go back for it.
  w.key("type");
  w.string(kScalarNames[static_cast<std::size_t>(scalar->kind())]);
  w.key("value");
  // Date32 and the timestamp are types of their own in the variant, so they reach their own
  // lambdas although they end up as plain integers. The type name written above is what tells them
  // apart again.
  std::visit(Overloaded{
                 [&](bool b) { w.boolean(b); },
                 [&](std::int32_t v) { w.i64(v); },
                 [&](std::int64_t v) { w.i64(v); },
                 [&](float v) { w.f32(v); },
                 [&](double v) { w.f64(v); },
                 [&](const StatScalar::Utf8& v) { w.string(v.value_); },
                 [&](const StatScalar::LargeUtf8& v) { w.string(v.value_); },
                 [&](const std::vector<std::uint8_t>& v) { write_bytes(v, w); },
                 [&](const StatScalar::Date32& v) { w.i64(v.days_); },
                 [&](const StatScalar::TimestampMicrosUtc& v) { w.i64(v.micros_); },
             },
             scalar->value());
  w.end_object();
}

// Null is handled here because read_scalar takes just the array and object forms; the optional is
// empty for null and filled for a scalar.
JsonResult<std::optional<StatScalar>> read_stat_scalar(JsonReader& r) {
  if (r.peek() == JsonTokenKind::Null) {
    (void)r.read_null();
    return std::optional<StatScalar>();
  }
  auto s = read_scalar(r);
  if (!s) return std::unexpected(s.error());
  return std::optional<StatScalar>(std::move(*s));
}

// The members both kinds of property statistics end with, in their stored order.
template <class Stat>
void write_value_summary(const Stat& s, JsonWriter& w) {
  // Adds to an object that the caller has opened and will close. Both callers write their
  // identifying keys first, which gives the order of kColumnFields and kPerLabelFields.
  w.key("null_count");
  w.u64(s.null_count_);
  w.key("min");
  write_stat_scalar(s.min_, w);
  w.key("max");
  write_stat_scalar(s.max_, w);
  w.key("ndv_estimate");
  write_optional_bytes(s.ndv_estimate_, w);
}

void write_property_column_stats(const std::vector<PropertyColumnStats>& stats, JsonWriter& w) {
  w.begin_array();
  for (const auto& s : stats) {
    w.begin_object();
    w.key("name");
    w.string(s.name_);
    write_value_summary(s, w);
    w.end_object();
  }
  w.end_array();
}

JsonResult<std::vector<PropertyColumnStats>> read_property_column_stats(JsonReader& r) {
  return read_list<PropertyColumnStats>(r, "a sequence of column statistics", read_column_stat);
}

void write_per_label_property_stats(const std::vector<PerLabelPropertyStat>& stats, JsonWriter& w) {
  w.begin_array();
  for (const auto& s : stats) {
    w.begin_object();
    w.key("label_id");
    w.u64(s.label_id_);
    w.key("property");
    w.string(s.property_);
    write_value_summary(s, w);
    w.end_object();
  }
  w.end_array();
}

JsonResult<std::vector<PerLabelPropertyStat>> read_per_label_property_stats(JsonReader& r) {
  return read_list<PerLabelPropertyStat>(r, "a sequence of per-label statistics", read_per_label_stat);
}

// Also serves as the reader of the nested "degree_histogram" member in read_kind_field. A wrong
// number of counters fails the whole histogram.
JsonResult<DegreeHistogram> read_degree_histogram(JsonReader& r) {
  DegreeHistogram h;
  const RecordShape shape{"DegreeHistogram", kHistogramFields, first_fields(3), 3};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(h.counts_, read_counts(in));
      case 1: return assign(h.max_degree_, in.read_u64());
      default: return assign(h.sum_degree_, in.read_u64());
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return h;
}

void write_kind_specific(const KindSpecificStats& stats, JsonWriter& w) {
  w.begin_object();
  w.key("kind");
  // The tag shares one object with the fields of the variant, as in
  // {"kind":"Nodes","tombstone_count":3}, so no variant may have a field called "kind".
  w.string(kKindNames[stats.index()]);
  std::visit(Overloaded{
                 [&](const NodeTableStats& s) {
                   w.key("tombstone_count");
                   w.u64(s.tombstone_count_);
                 },
                 [&](const EdgeTableStats& s) {
                   w.key("key_count");
                   w.u64(s.key_count_);
                   w.key("tombstone_count");
                   w.u64(s.tombstone_count_);
                   w.key("degree_histogram");
                   w.begin_object();
                   w.key("counts");
                   w.begin_array();
                   // The array has a fixed size, so zero buckets are written too and the length is
                   // the one read_counts insists on.
                   for (auto c : s.degree_histogram_.counts_) w.u64(c);
                   w.end_array();
                   w.key("max_degree");
                   w.u64(s.degree_histogram_.max_degree_);
                   w.key("sum_degree");
                   w.u64(s.degree_histogram_.sum_degree_);
                   w.end_object();
                 },
                 [&](const VectorGraphStats& s) {
                   w.key("dim");
                   w.u64(s.dim_);
                   w.key("metric");
                   w.string(s.metric_);
                   w.key("point_count");
                   w.u64(s.point_count_);
                   w.key("r");
                   w.u64(s.r_);
                   w.key("l_build");
                   w.u64(s.l_build_);
                   w.key("alpha");
                   w.f32(s.alpha_);
                   w.key("entry_medoid");
                   w.u64(s.entry_medoid_);
                 },
                 [&](const TextIndexStats& s) {
                   w.key("doc_count");
                   w.u64(s.doc_count_);
                   w.key("term_count");
                   w.u64(s.term_count_);
                   w.key("total_len");
                   w.u64(s.total_len_);
                 },
             },
             stats);
  w.end_object();
}

// A NaN or infinite alpha is an error here, whereas write_stat_scalar turns such a number into
// null: alpha is read back with read_f32 as a plain float, not as an optional. The other kinds
// pass without a test.
JsonResult<void> check_kind_specific(const KindSpecificStats& stats) {
  if (auto v = std::get_if<VectorGraphStats>(&stats); v != nullptr && !std::isfinite(v->alpha_)) {
    return std::unexpected(JsonError(JsonError::Kind::Custom, fmt::format("vector graph alpha is not finite: {}", v->alpha_)));
  }
  return {};
}

// The "kind" key may stand anywhere: the other members are marked as they pass and read once
// the variant is known.
JsonResult<KindSpecificStats> read_kind_specific(JsonReader& r) {
  // The array form starts with the kind name, followed by the fields in table order, as in
  // ["Nodes",3]. An empty array is reported as a missing "kind".
  if (r.peek() == JsonTokenKind::BeginArray) {
    (void)r.begin_array("internally tagged enum KindSpecificStats");
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.missing_field("kind"));
    auto kind = read_kind_name(r);
    if (!kind) return std::unexpected(kind.error());
    KindSpecificStats out = empty_variant(*kind);
    const auto fields = kind_fields(*kind);
    // Counts the fields after the kind name, so the lengths in the errors leave the name out.
    std::size_t n = 0;
    while (true) {
      auto next = r.next_element();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      // Tested before the read, because `n` would be no valid field number. ["Nodes",3,4] stops
      // here with n at 1 and reports a length of 2 against 1 field.
      if (n == fields.size()) {
        return std::unexpected(r.invalid_length(n + 1, fmt::format("{} fields", fields.size())));
      }
      if (auto ok = read_kind_field(r, *kind, n, out); !ok) return std::unexpected(ok.error());
      ++n;
    }
    if (n < fields.size()) return std::unexpected(r.invalid_length(n, fmt::format("{} fields", fields.size())));
    return out;
  }
  if (auto ok = r.begin_object("internally tagged enum KindSpecificStats"); !ok) return std::unexpected(ok.error());
  std::optional<std::size_t> kind;
  // Each key with the position of its value. Unknown keys are kept too, since which names count
  // depends on the kind. Even when "kind" comes first the fields go through this list, so there is
  // one path for both orders.
  std::vector<std::pair<std::string_view, std::size_t>> held;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "kind") {
      if (kind) return std::unexpected(r.duplicate_field("kind"));
      auto k = read_kind_name(r);
      if (!k) return std::unexpected(k.error());
      kind = *k;
      continue;
    }
    held.emplace_back(**key, r.mark());
    if (auto ok = r.skip_value(); !ok) return std::unexpected(ok.error());
  }
  if (!kind) return std::unexpected(r.missing_field("kind"));
  // The end of the object, to return to after the jumps back to the held values.
  const std::size_t end = r.mark();
  KindSpecificStats out = empty_variant(*kind);
  const auto fields = kind_fields(*kind);
  // Bit i stands for fields[i]; the longest table has 7 names, well within 64 bits.
  std::uint64_t seen = 0;
  for (const auto& [name, at] : held) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index] != name) ++index;
    // Names that the kind doesn't have are ignored, even when they occur more than once.
    if (index == fields.size()) continue;
    // Moving first puts the reader at the repeated value when the duplicate error is made, not at
    // the end of the object.
    r.seek(at);
    if (seen & (1ULL << index)) return std::unexpected(r.duplicate_field(fields[index]));
    seen |= 1ULL << index;
    if (auto ok = read_kind_field(r, *kind, index, out); !ok) return std::unexpected(ok.error());
  }
  r.seek(end);
  // Names the first gap in table order. For edges with key_count and degree_histogram, `seen` is
  // binary 101, bit 1 is clear and tombstone_count is reported.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (1ULL << i))) return std::unexpected(r.missing_field(fields[i]));
  }
  return out;
}

}  // namespace korvel::core
