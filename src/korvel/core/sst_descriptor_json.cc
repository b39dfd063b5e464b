// The JSON form of table descriptors and their side-car records.
#include <array>

#include "korvel/base/base64.h"
#include "korvel/core/json_record.h"
#include "korvel/core/sst_descriptor.h"

namespace korvel::core {
namespace {

// A name's position here is the field number that the switch in from_json receives, so the order
// has to match its case labels: "kind" is 1, "bloom" is 16, and the last name, at 20, falls to the
// default branch. Inserting a name in the middle shifts the later cases and the bits of
// kSstRequired with them.
constexpr std::array<std::string_view, 21> kSstFields = {
    "id",          "kind",        "scope",      "level",        "path",
    "size_bytes",  "row_count",   "created_at", "min_key",      "max_key",
    "min_lsn",     "max_lsn",     "schema_version_min",         "schema_version_max",
    "property_stats",             "kind_specific",              "bloom",
    "unique_property_indices",    "equality_property_indices",  "label_index",
    "per_label_property_stats"};
// Required: everything up to schema_version_max, and kind_specific.
constexpr std::uint64_t kSstRequired = first_fields(14) | (1ULL << 15);
// Positions match the switch in read_bloom. write_bloom spells the same keys as literals, so a
// rename has to be made in both places or written descriptors no longer read back.
constexpr std::array<std::string_view, 6> kBloomFields = {"path", "size_bytes", "key_count",
                                                           "bits_per_key", "block_count", "xxhash3_64"};
// The last name is the optional one: read_label_index puts just the first four in its required
// mask, which works because per_label_counts stands at the end.
constexpr std::array<std::string_view, 5> kLabelIndexFields = {"path", "size_bytes", "label_count", "posting_count",
                                                                "per_label_counts"};
// This table and the next differ only in their fourth name, which is what lets read_side_car_list
// serve both with a single switch.
constexpr std::array<std::string_view, 4> kUniqueFields = {"property", "path", "size_bytes", "entry_count"};
constexpr std::array<std::string_view, 4> kEqualityFields = {"property", "path", "size_bytes", "distinct_values"};
// The position of a name is cast straight to SstKind in from_json, so the order must follow the
// enumerators: "EdgesInv" gives the value 2. The names must also equal what sst_kind_name returns,
// since to_json writes the kind through that function.
constexpr std::array<std::string_view, 5> kKindNames = {"Nodes", "EdgesFwd", "EdgesInv", "VectorGraph", "TextIndex"};

// Presence is the caller's decision: to_json calls this for a set bloom_ and writes null
// otherwise.
void write_bloom(const BloomDescriptor& b, JsonWriter& w) {
  w.begin_object();
  w.key("path");
  w.string(b.path_);
  w.key("size_bytes");
  w.u64(b.size_bytes_);
  w.key("key_count");
  w.u64(b.key_count_);
  w.key("bits_per_key");
  w.u64(b.bits_per_key_);
  w.key("block_count");
  w.u64(b.block_count_);
  w.key("xxhash3_64");
  w.u64(b.xxhash3_64_);
  w.end_object();
}

void write_label_index(const LabelIndexDescriptor& l, JsonWriter& w) {
  w.begin_object();
  w.key("path");
  w.string(l.path_);
  w.key("size_bytes");
  w.u64(l.size_bytes_);
  w.key("label_count");
  w.u64(l.label_count_);
  w.key("posting_count");
  w.u64(l.posting_count_);
  w.key("per_label_counts");
  // Each label becomes a two-element array, so label 3 with count 10 and label 7 with count 4 give
  // [[3,10],[7,4]]. Nothing but position tells the id from the count, and read_label_counts relies
  // on the id coming first.
  w.begin_array();
  for (const auto& c : l.per_label_counts_) {
    w.begin_array();
    w.u64(c.label_id_);
    w.u64(c.count_);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

JsonResult<std::optional<BloomDescriptor>> read_bloom(JsonReader& r) {
  // A null has to be consumed before returning, or the enclosing record would continue at the
  // wrong token. The result is a success holding an empty optional, which is distinct from an
  // error.
  if (r.peek() == JsonTokenKind::Null) {
    (void)r.read_null();
    return std::optional<BloomDescriptor>();
  }
  BloomDescriptor b;
  // The required mask covers all six names, so a bloom that is not null must be complete.
  const RecordShape shape{"BloomDescriptor", kBloomFields, first_fields(6), 6};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(b.path_, in.read_string());
      // The size and block count are read as 32-bit values and bits_per_key as an 8-bit one,
      // although write_bloom sends them all through u64. Widening a member means changing its
      // reader call here too.
      case 1: return assign(b.size_bytes_, in.read_u32());
      case 2: return assign(b.key_count_, in.read_u64());
      case 3: return assign(b.bits_per_key_, in.read_u8());
      case 4: return assign(b.block_count_, in.read_u32());
      default: return assign(b.xxhash3_64_, in.read_u64());
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return std::optional<BloomDescriptor>(std::move(b));
}

// [[label id, count], ...]: each pair exactly two values.
JsonResult<std::vector<LabelCount>> read_label_counts(JsonReader& r) {
  return read_list<LabelCount>(r, "a sequence of label counts", [](JsonReader& in) -> JsonResult<LabelCount> {
    LabelCount c;
    if (auto ok = in.begin_array("a pair of label id and count"); !ok) return std::unexpected(ok.error());
    // Counts the elements already stored in this pair. It selects the target of the next one and
    // afterwards tells a short pair from a full one.
    std::size_t n = 0;
    while (true) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      JsonResult<void> ok;
      if (n == 0) {
        ok = assign(c.label_id_, in.read_u32());
      } else if (n == 1) {
        ok = assign(c.count_, in.read_u64());
      } else {
        // A third element stops the read at once: with n at 2 the reported length is 3, however
        // many more elements follow.
        return std::unexpected(in.invalid_length(n + 1, "a pair of label id and count"));
      }
      if (!ok) return std::unexpected(ok.error());
      ++n;
    }
    // The loop also ends normally on a short pair, so [] and [7] get here with n at 0 and 1 and
    // are refused, instead of yielding a LabelCount with default members.
    if (n != 2) return std::unexpected(in.invalid_length(n, "a pair of label id and count"));
    return c;
  });
}

JsonResult<std::optional<LabelIndexDescriptor>> read_label_index(JsonReader& r) {
  if (r.peek() == JsonTokenKind::Null) {
    (void)r.read_null();
    return std::optional<LabelIndexDescriptor>();
  }
  LabelIndexDescriptor l;
  const RecordShape shape{"LabelIndexDescriptor", kLabelIndexFields, first_fields(4), 4};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(l.path_, in.read_string());
      case 1: return assign(l.size_bytes_, in.read_u64());
      case 2: return assign(l.label_count_, in.read_u64());
      case 3: return assign(l.posting_count_, in.read_u64());
      // Reached for field 4 alone. If the key is absent this never runs and the vector stays
      // empty.
      default: return assign(l.per_label_counts_, read_label_counts(in));
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return std::optional<LabelIndexDescriptor>(std::move(l));
}

// Unique and equality index descriptors share their layout: property, path, size, a count.
template <class D>
JsonResult<std::vector<D>> read_side_car_list(JsonReader& r, std::string_view name,
                                              std::span<const std::string_view> fields) {
  // The name and field table come from the caller, while D decides which member receives the
  // fourth value. The lambda captures them by reference, which is fine because read_list finishes
  // with it before this function returns.
  return read_list<D>(r, "a sequence of index descriptors", [&](JsonReader& in) -> JsonResult<D> {
    D d;
    const RecordShape shape{name, fields, first_fields(4), 4};
    auto ok = read_record(in, shape, [&](std::size_t field, JsonReader& e) -> JsonResult<void> {
      switch (field) {
        case 0: return assign(d.property_, e.read_string());
        case 1: return assign(d.path_, e.read_string());
        case 2: return assign(d.size_bytes_, e.read_u64());
        default:
          // This must be if constexpr: each descriptor type is used with its own count member, and
          // the branch not taken is discarded at compile time. With a plain if, both members would
          // have to exist in D.
          if constexpr (std::is_same_v<D, UniquePropertyIndexDescriptor>) {
            return assign(d.entry_count_, e.read_u64());
          } else {
            return assign(d.distinct_values_, e.read_u64());
          }
      }
    });
    if (!ok) return std::unexpected(ok.error());
    return d;
  });
}

// The count's key and value come from the caller, as they are all that differs between the two
// descriptor types. count_key must equal the fourth name of the field table used for reading. An
// empty list is written as [], not null.
template <class D, class WriteCount>
void write_side_car_list(const std::vector<D>& list, std::string_view count_key, JsonWriter& w, WriteCount count) {
  w.begin_array();
  for (const auto& d : list) {
    w.begin_object();
    w.key("property");
    w.string(d.property_);
    w.key("path");
    w.string(d.path_);
    w.key("size_bytes");
    w.u64(d.size_bytes_);
    w.key(count_key);
    w.u64(count(d));
    w.end_object();
  }
  w.end_array();
}

}  // namespace

void write_key_base64(const SstKey& key, JsonWriter& w) { w.string(base::base64_encode(key)); }

// Failures come in three stages: not a string, not base64, or the wrong length. The last two are
// turned into JSON errors through the reader.
JsonResult<SstKey> read_key_base64(JsonReader& r) {
  auto text = r.read_string_view("a base64 key");
  if (!text) return std::unexpected(text.error());
  auto bytes = base::base64_decode(*text);
  if (!bytes) return std::unexpected(r.custom("base64 decode: " + bytes.error().describe()));
  // The length test has to come before the copy, because std::copy writes as many bytes as were
  // decoded without regard to the size of key. A 15-byte value is refused with "expected 16 bytes,
  // got 15".
  if (bytes->size() != 16) return std::unexpected(r.custom(fmt::format("expected 16 bytes, got {}", bytes->size())));
  SstKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

void write_timestamp(const base::Timestamp& t, JsonWriter& w) { w.string(base::format_rfc3339(t)); }

// Counterpart of write_timestamp. A parse failure is rewrapped by r.custom, so callers see one
// error type whether the JSON or the date text was bad.
JsonResult<base::Timestamp> read_timestamp(JsonReader& r) {
  auto text = r.read_string_view("an RFC 3339 date and time");
  if (!text) return std::unexpected(text.error());
  auto t = base::parse_rfc3339(*text);
  if (!t) return std::unexpected(r.custom(t.error().describe()));
  return *t;
}

JsonResult<base::Uuid> read_uuid(JsonReader& r) {
  auto text = r.read_string_view("a UUID");
  if (!text) return std::unexpected(text.error());
  auto id = base::Uuid::parse(*text);
  if (!id) return std::unexpected(r.custom(id.error().describe()));
  return *id;
}

// Keys are written in the order of kSstFields but as literals, so a new field needs an entry in
// the table, a write here and a case in from_json.
void SstDescriptor::to_json(JsonWriter& w) const {
  w.begin_object();
  w.key("id");
  w.string(id_.to_string());
  w.key("kind");
  w.string(sst_kind_name(kind_));
  w.key("scope");
  w.string(scope_);
  w.key("level");
  w.u64(level_);
  w.key("path");
  w.string(path_);
  w.key("size_bytes");
  w.u64(size_bytes_);
  w.key("row_count");
  w.u64(row_count_);
  w.key("created_at");
  write_timestamp(created_at_, w);
  w.key("min_key");
  write_key_base64(min_key_, w);
  w.key("max_key");
  write_key_base64(max_key_, w);
  w.key("min_lsn");
  w.u64(min_lsn_);
  w.key("max_lsn");
  w.u64(max_lsn_);
  w.key("schema_version_min");
  w.u64(schema_version_min_);
  w.key("schema_version_max");
  w.u64(schema_version_max_);
  w.key("property_stats");
  write_property_column_stats(property_stats_, w);
  w.key("kind_specific");
  write_kind_specific(kind_specific_, w);
  w.key("bloom");
  // The key is written even when there is no bloom, with null as its value, and read_bloom maps
  // that null back to an empty optional. label_index below follows the same scheme.
  if (bloom_) {
    write_bloom(*bloom_, w);
  } else {
    w.null();
  }
  w.key("unique_property_indices");
  write_side_car_list(unique_property_indices_, "entry_count", w,
                      [](const UniquePropertyIndexDescriptor& d) { return d.entry_count_; });
  w.key("equality_property_indices");
  write_side_car_list(equality_property_indices_, "distinct_values", w,
                      [](const EqualityIndexDescriptor& d) { return d.distinct_values_; });
  w.key("label_index");
  if (label_index_) {
    write_label_index(*label_index_, w);
  } else {
    w.null();
  }
  w.key("per_label_property_stats");
  write_per_label_property_stats(per_label_property_stats_, w);
  w.end_object();
}

// Fills a local descriptor field by field and hands it out only if the whole record was read, so a
// failure never exposes a half-filled one. No case depends on another having run first.
JsonResult<SstDescriptor> SstDescriptor::from_json(JsonReader& r) {
  SstDescriptor d;
  const RecordShape shape{"SstDescriptor", kSstFields, kSstRequired, 16};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(d.id_, read_uuid(in));
      case 1: {
        // The variant index needs a conversion to SstKind, so the error is passed on by hand here
        // instead of through assign.
        auto k = read_unit_variant(in, kKindNames, "enum SstKind");
        if (!k) return std::unexpected(k.error());
        d.kind_ = static_cast<SstKind>(*k);
        return {};
      }
      case 2: return assign(d.scope_, in.read_string());
      case 3: return assign(d.level_, in.read_u32());
      case 4: return assign(d.path_, in.read_string());
      case 5: return assign(d.size_bytes_, in.read_u64());
      case 6: return assign(d.row_count_, in.read_u64());
      case 7: return assign(d.created_at_, read_timestamp(in));
      case 8: return assign(d.min_key_, read_key_base64(in));
      case 9: return assign(d.max_key_, read_key_base64(in));
      case 10: return assign(d.min_lsn_, in.read_u64());
      case 11: return assign(d.max_lsn_, in.read_u64());
      case 12: return assign(d.schema_version_min_, in.read_u64());
      case 13: return assign(d.schema_version_max_, in.read_u64());
      case 14: return assign(d.property_stats_, read_property_column_stats(in));
      case 15: return assign(d.kind_specific_, read_kind_specific(in));
      case 16: return assign(d.bloom_, read_bloom(in));
      case 17:
        // Fields from here on, like property_stats, are outside kSstRequired; a missing one leaves
        // its member as default construction made it.
        return assign(d.unique_property_indices_,
                      read_side_car_list<UniquePropertyIndexDescriptor>(in, "UniquePropertyIndexDescriptor", kUniqueFields));
      case 18:
        return assign(d.equality_property_indices_,
                      read_side_car_list<EqualityIndexDescriptor>(in, "EqualityIndexDescriptor", kEqualityFields));
      case 19: return assign(d.label_index_, read_label_index(in));
      default: return assign(d.per_label_property_stats_, read_per_label_property_stats(in));
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return d;
}

// Uses from_json directly as the element reader, so each element is held to the same required
// fields as a single descriptor.
JsonResult<std::vector<SstDescriptor>> read_sst_list(JsonReader& r) {
  return read_list<SstDescriptor>(r, "a sequence of table descriptors", SstDescriptor::from_json);
}

}  // namespace korvel::core
