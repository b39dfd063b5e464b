// The JSON form of the schema records.
#include <array>

#include "korvel/core/json_record.h"
#include "korvel/core/property_names.h"
#include "korvel/core/schema.h"

namespace korvel::core {
namespace {

// Positions in these field tables matter: the read_record callbacks below switch on them, so
// reordering names here without the matching cases would store values in the wrong members.
constexpr std::array<std::string_view, 4> kSchemaFields = {"version", "labels", "edge_types", "constraints"};
constexpr std::array<std::string_view, 2> kLabelFields = {"name", "properties"};
constexpr std::array<std::string_view, 4> kEdgeTypeFields = {"name", "src_label", "dst_label", "properties"};
constexpr std::array<std::string_view, 4> kConstraintFields = {"name", "label", "properties", "kind"};
constexpr std::array<std::string_view, 5> kPropertyFields = {"name", "data_type", "nullable", "unique", "indexed"};
constexpr std::array<std::string_view, 1> kVectorPayloadFields = {"dim"};
// Must follow DataTypeKind's numbering, because read_data_type casts a name's position straight to
// the enum: "Date32" sits at index 8 and becomes DataTypeKind::Date32 = 8. The spellings must also
// agree with data_type_kind_name, which the writer uses.
constexpr std::array<std::string_view, 13> kDataTypeNames = {
    "Bool", "Int32", "Int64", "Float32", "Float64", "Utf8", "LargeUtf8",
    "Binary", "Date32", "TimestampMicrosUtc", "FloatVector", "Int8Vector", "Json"};
constexpr std::array<std::string_view, 1> kConstraintKindNames = {"Unique"};

// Kinds without a dimension become a bare string such as "Int64"; the two vector kinds become a
// one-key object, so a FloatVector of dimension 3 is written {"FloatVector":{"dim":3}}.
// read_data_type takes both forms back.
void write_data_type(const DataType& t, JsonWriter& w) {
  if (!t.is_vector()) {
    w.string(data_type_kind_name(t.kind_));
    return;
  }
  w.begin_object();
  w.key(data_type_kind_name(t.kind_));
  w.begin_object();
  w.key("dim");
  w.u64(t.dim_);
  w.end_object();
  w.end_object();
}

void write_property_defs(const std::vector<PropertyDefRepr>& defs, JsonWriter& w) {
  w.begin_array();
  for (const auto& d : defs) {
    w.begin_object();
    w.key("name");
    w.string(d.name_);
    w.key("data_type");
    write_data_type(d.data_type_, w);
    // The three flags are written even when false, so the text states each one and does not lean
    // on a reader's default.
    w.key("nullable");
    w.boolean(d.nullable_);
    w.key("unique");
    w.boolean(d.unique_);
    w.key("indexed");
    w.boolean(d.indexed_);
    w.end_object();
  }
  w.end_array();
}

JsonResult<std::uint32_t> read_vector_dim(JsonReader& r) {
  std::uint32_t dim = 0;
  const RecordShape shape{"VectorPayload", kVectorPayloadFields, first_fields(1), 1};
  auto ok = read_record(r, shape, [&](std::size_t, JsonReader& in) { return assign(dim, in.read_u32()); });
  if (!ok) return std::unexpected(ok.error());
  return dim;
}

JsonResult<DataType> read_data_type(JsonReader& r) {
  auto index_of = [&](std::string_view name) -> JsonResult<DataTypeKind> {
    // The match is exact and case-sensitive, and a name outside the table is an error, so the cast
    // only sees indices 0 to 12.
    for (std::size_t i = 0; i < kDataTypeNames.size(); ++i) {
      if (kDataTypeNames[i] == name) return static_cast<DataTypeKind>(i);
    }
    return std::unexpected(r.unknown_variant(name, kDataTypeNames));
  };
  // The token kind picks the form: a string is a bare kind name, and anything else is handed to
  // begin_object to accept or refuse.
  if (r.peek() == JsonTokenKind::String) {
    auto name = r.read_string_view();
    if (!name) return std::unexpected(name.error());
    auto kind = index_of(*name);
    if (!kind) return std::unexpected(kind.error());
    DataType t = DataType::of(*kind);
    // A vector kind given as a bare string carries no dimension; accepting it would leave dim_ at
    // the 0 set by DataType::of.
    if (t.is_vector()) {
      return std::unexpected(r.error(JsonError::Kind::InvalidType,
                                     fmt::format("invalid type: unit variant, expected {} with a dim", *name)));
    }
    return t;
  }
  if (auto ok = r.begin_object("enum DataType"); !ok) return std::unexpected(ok.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.invalid_length(0, "enum DataType as a map with one key"));
  // The kind has to be known before the value is read, because it decides whether a dim object or
  // null must follow.
  auto kind = index_of(**key);
  if (!kind) return std::unexpected(kind.error());
  DataType t = DataType::of(*kind);
  if (t.is_vector()) {
    auto dim = read_vector_dim(r);
    if (!dim) return std::unexpected(dim.error());
    t.dim_ = *dim;
  } else if (auto ok = r.read_null(fmt::format("unit variant {}", **key)); !ok) {
    return std::unexpected(ok.error());
  }
  // Asking for another key is also what finds the end of the object: no key means it closed after
  // one member, and a second key is refused.
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.invalid_length(2, "enum DataType as a map with one key"));
  return t;
}

JsonResult<PropertyDefRepr> read_property_def(JsonReader& r) {
  // The three flags start false in the struct, so a flag the callback is not called for stays
  // false.
  PropertyDefRepr d;
  const RecordShape shape{"PropertyDefRepr", kPropertyFields, first_fields(2), 2};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(d.name_, in.read_string());
      case 1: return assign(d.data_type_, read_data_type(in));
      case 2: return assign(d.nullable_, in.read_bool());
      case 3: return assign(d.unique_, in.read_bool());
      default: return assign(d.indexed_, in.read_bool());
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return d;
}

// Each definition's name must satisfy the property-name rule; the first that does not fails the
// whole read with the rule's text.
JsonResult<std::vector<PropertyDefRepr>> read_property_defs(JsonReader& r) {
  return read_list<PropertyDefRepr>(r, "a sequence of property definitions",
                                    [](JsonReader& in) -> JsonResult<PropertyDefRepr> {
                                      auto d = read_property_def(in);
                                      if (!d) return d;
                                      if (auto ok = validate_property_name(d->name_); !ok) {
                                        return std::unexpected(in.custom(ok.error().display()));
                                      }
                                      return d;
                                    });
}

JsonResult<LabelDef> read_label_def(JsonReader& r) {
  LabelDef d;
  const RecordShape shape{"LabelDef", kLabelFields, first_fields(2), 2};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    if (field == 0) return assign(d.name_, in.read_string());
    return assign(d.properties_, read_property_defs(in));
  });
  if (!ok) return std::unexpected(ok.error());
  return d;
}

JsonResult<EdgeTypeDef> read_edge_type_def(JsonReader& r) {
  EdgeTypeDef d;
  const RecordShape shape{"EdgeTypeDef", kEdgeTypeFields, first_fields(3), 3};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(d.name_, in.read_string());
      case 1: return assign(d.src_label_, in.read_string());
      case 2: return assign(d.dst_label_, in.read_string());
      default: return assign(d.properties_, read_property_defs(in));
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return d;
}

JsonResult<Constraint> read_constraint(JsonReader& r) {
  Constraint c;
  const RecordShape shape{"Constraint", kConstraintFields, first_fields(4), 4};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(c.name_, in.read_string());
      case 1: return assign(c.label_, in.read_string());
      case 2: return assign(c.properties_, read_string_list(in));
      default: {
        // There is one constraint kind, so a successful read can only mean Unique and the returned
        // value is not used. A second kind would need this case and the fixed "Unique" in
        // Schema::to_json changed together.
        auto kind = read_unit_variant(in, kConstraintKindNames, "enum ConstraintKind");
        if (!kind) return std::unexpected(kind.error());
        c.kind_ = ConstraintKind::Unique;
        return {};
      }
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

// A JSON object of definitions keyed by name; a later member replaces an earlier one.
template <class Map, class ReadDef>
JsonResult<Map> read_def_map(JsonReader& r, std::string_view expected, ReadDef read_def) {
  Map map;
  if (auto ok = r.begin_object(expected); !ok) return std::unexpected(ok.error());
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    // No key means the object has closed, so {} gives an empty map.
    if (!*key) break;
    // The name is copied before read_def advances the reader, so it does not depend on what the
    // reader still holds of the key.
    std::string name(**key);
    auto def = read_def(r);
    if (!def) return std::unexpected(def.error());
    map.insert_or_assign(std::move(name), std::move(*def));
  }
  return map;
}

}  // namespace

// The maps iterate in byte order of their names, so labels and edge types come out sorted however
// they were added, while constraints keep their vector order.
void Schema::to_json(JsonWriter& w) const {
  w.begin_object();
  w.key("version");
  w.u64(version_);
  w.key("labels");
  w.begin_object();
  for (const auto& [name, def] : labels_) {
    // Each name appears twice, as the member key taken from the map and as "name" taken from the
    // definition itself; read_def_map and read_label_def fill the two separately.
    w.key(name);
    w.begin_object();
    w.key("name");
    w.string(def.name_);
    w.key("properties");
    write_property_defs(def.properties_, w);
    w.end_object();
  }
  w.end_object();
  w.key("edge_types");
  w.begin_object();
  for (const auto& [name, def] : edge_types_) {
    w.key(name);
    w.begin_object();
    w.key("name");
    w.string(def.name_);
    w.key("src_label");
    w.string(def.src_label_);
    w.key("dst_label");
    w.string(def.dst_label_);
    w.key("properties");
    write_property_defs(def.properties_, w);
    w.end_object();
  }
  w.end_object();
  w.key("constraints");
  w.begin_array();
  for (const auto& c : constraints_) {
    w.begin_object();
    w.key("name");
    w.string(c.name_);
    w.key("label");
    w.string(c.label_);
    w.key("properties");
    w.begin_array();
    for (const auto& p : c.properties_) w.string(p);
    w.end_array();
    w.key("kind");
    w.string("Unique");
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Fills a local schema and returns it only once the whole record has been read, so a failure at
// any depth reaches the caller as an error and never as a half-filled schema.
JsonResult<Schema> Schema::from_json(JsonReader& r) {
  Schema s;
  const RecordShape shape{"Schema", kSchemaFields, first_fields(3), 3};
  auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
    switch (field) {
      case 0: return assign(s.version_, in.read_u64());
      case 1: return assign(s.labels_, read_def_map<LabelMap>(in, "a map of labels", read_label_def));
      case 2: return assign(s.edge_types_, read_def_map<EdgeTypeMap>(in, "a map of edge types", read_edge_type_def));
      // Index 3, constraints, lands in the default; a field added to kSchemaFields needs its own
      // case, or it would be read as constraints.
      default: return assign(s.constraints_, read_list<Constraint>(in, "a sequence of constraints", read_constraint));
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return s;
}

}  // namespace korvel::core
