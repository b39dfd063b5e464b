/*
 * Turns staged node and edge upserts into JSON text and back. Writing appends to a string by hand:
 * append_common opens the object with the members both records share, each append_json adds its
 * own tail and the closing brace, and to_json wraps the text as bytes. Reading runs through
 * read_record, whose callback gets a field number and fills the record. Label ids can also be had
 * by scanning the end of the text, which works because the writer puts them last; other layouts
 * take the full parse.
 */
#include "korvel/core/write_records.h"

#include <array>

#include "korvel/core/json_record.h"
#include "korvel/core/json_writer.h"
#include "korvel/core/property_json.h"

namespace korvel::core {
namespace {

// Both tables start with the same two names, so read_common_field can serve both records with the
// same field numbers.
constexpr std::array<std::string_view, 3> kNodeFields = {"properties", "schema_version", "labels"};
constexpr std::array<std::string_view, 2> kEdgeFields = {"properties", "schema_version"};

// The record object is the first level; its property map stands inside it.
constexpr int kRecordDepth = 1;

// Leaves the object open after the schema version: the caller has to append the rest and the
// closing brace.
StorageResult<void> append_common(const PropertyMap& properties, std::uint64_t schema_version, std::string& out) {
  out += "{\"properties\":";
  if (auto ok = property_map_to_json_checked(properties, kRecordDepth, out); !ok) {
    return std::unexpected(StorageError(ok.error()));
  }
  out += ",\"schema_version\":";
  append_json_u64(out, schema_version);
  return {};
}

base::Bytes to_bytes(std::string text) {
  return base::Bytes::from_vector(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A record's append_json text as bytes of their own.
template <class Record>
StorageResult<base::Bytes> json_bytes(const Record& record) {
  std::string out;
  if (auto ok = record.append_json(out); !ok) return std::unexpected(ok.error());
  return to_bytes(std::move(out));
}

// Field 0 is the properties and anything else is taken as the schema version, so callers must keep
// higher numbers away.
JsonResult<void> read_common_field(std::size_t field, JsonReader& r, PropertyMap& properties,
                                   std::uint64_t& schema_version) {
  if (field == 0) return assign(properties, property_map_from_json(r));
  return assign(schema_version, r.read_u64());
}

}  // namespace

StorageResult<void> NodeWriteRecord::append_json(std::string& out) const {
  if (auto ok = append_common(properties_, schema_version_, out); !ok) return ok;
  // trailing_label_ids looks for exactly this text, at the end and without spaces. Changing the
  // spelling or adding a member after it would send each lookup through the full parse.
  out += ",\"labels\":[";
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out += ',';
    append_json_u64(out, labels_[i]);
  }
  out += "]}";
  return {};
}

StorageResult<base::Bytes> NodeWriteRecord::to_json() const { return json_bytes(*this); }

StorageResult<void> EdgeWriteRecord::append_json(std::string& out) const {
  if (auto ok = append_common(properties_, schema_version_, out); !ok) return ok;
  out += '}';
  return {};
}

StorageResult<base::Bytes> EdgeWriteRecord::to_json() const { return json_bytes(*this); }

JsonResult<NodeWriteRecord> NodeWriteRecord::from_json(std::string_view text) {
  return read_document<NodeWriteRecord>(text, [](JsonReader& r) -> JsonResult<NodeWriteRecord> {
    NodeWriteRecord rec;
    const RecordShape shape{"NodeWriteRecord", kNodeFields, 0, 0};
    auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
      // Fields 0 and 1 are the shared ones, which leaves 2 for the labels.
      if (field < 2) return read_common_field(field, in, rec.properties_, rec.schema_version_);
      return assign(rec.labels_, read_list<std::uint32_t>(in, "a sequence of label ids",
                                                          [](JsonReader& e) { return e.read_u32(); }));
    });
    if (!ok) return std::unexpected(ok.error());
    return rec;
  });
}

namespace {

// `,"labels":[1,2]}` at the end of the text, as to_json writes it: the ids, or nullopt for any
// other shape.
std::optional<std::vector<std::uint32_t>> trailing_label_ids(std::string_view text) {
  constexpr std::string_view kKey = ",\"labels\":[";
  if (!text.ends_with("]}")) return std::nullopt;
  const std::size_t open = text.rfind('[');
  // The key has 11 characters, so its bracket can't stand before index 10; testing that first
  // keeps the unsigned subtraction from wrapping.
  if (open == std::string_view::npos || open < kKey.size() - 1 || text.substr(open + 1 - kKey.size(), kKey.size()) != kKey)
    return std::nullopt;
  std::vector<std::uint32_t> ids;
  // The 3 stands for the opening bracket and the closing "]}". For a text ending in [1,2]} this
  // leaves "1,2", and for []} nothing, which gives an empty list of ids.
  const std::string_view list = text.substr(open + 1, text.size() - open - 3);
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t start = i;
    std::uint64_t value = 0;
    for (; i < list.size() && list[i] >= '0' && list[i] <= '9'; ++i) {
      value = value * 10 + static_cast<std::uint64_t>(list[i] - '0');
      // Checked after each digit, so `value` is at most 4294967295 before it is multiplied and
      // can't overflow 64 bits.
      if (value > UINT32_MAX) return std::nullopt;
    }
    const std::size_t digits = i - start;
    // Keeps to JSON's integer form: "0" passes, while "07", a sign or a leading space does not.
    if (digits == 0 || (digits > 1 && list[start] == '0')) return std::nullopt;
    ids.push_back(static_cast<std::uint32_t>(value));
    if (i == list.size()) break;
    // A comma must have something after it, so "1," is turned down.
    if (list[i] != ',' || i + 1 == list.size()) return std::nullopt;
    ++i;
  }
  return ids;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> node_record_label_ids(std::string_view text) {
  // An empty result means just that the layout differs, so the full parse decides. A record
  // without labels gives a filled optional with an empty vector and returns here.
  if (auto ids = trailing_label_ids(text)) return ids;
  auto record = NodeWriteRecord::from_json(text);
  if (!record) return std::nullopt;
  return std::move(record->labels_);
}

JsonResult<EdgeWriteRecord> EdgeWriteRecord::from_json(std::string_view text) {
  return read_document<EdgeWriteRecord>(text, [](JsonReader& r) -> JsonResult<EdgeWriteRecord> {
    EdgeWriteRecord rec;
    const RecordShape shape{"EdgeWriteRecord", kEdgeFields, 0, 0};
    // An edge has no fields beyond the shared two, so the number is passed on untested.
    auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) {
      return read_common_field(field, in, rec.properties_, rec.schema_version_);
    });
    if (!ok) return std::unexpected(ok.error());
    return rec;
  });
}

}  // namespace korvel::core
