/*
 * Checks how the catalog's records are written to JSON and read back: schemas, table descriptors,
 * statistics, index declarations and WAL segments. A record is written through a JsonWriter into a
 * string, and texts are read by wrapping a record's reader in a Reader and passing it to
 * read_document. Round trips start from the shared fixtures. Other accepted and refused inputs are
 * written out by hand, or made by editing a fixture's text with replace. Refusals go through
 * expect_failures, which looks for a part of the error message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "catalog_fixtures.h"
#include "korvel/core/json_record.h"
#include "korvel/core/manifest.h"

namespace korvel::core {
namespace {

// Gives member functions and free functions one signature, so the helpers below can take a reader
// for whichever record is tested.
template <class T>
using Reader = std::function<JsonResult<T>(JsonReader&)>;

template <class T>
JsonResult<T> read_text(std::string_view text, Reader<T> read) {
  return read_document<T>(text, read);
}

// Changes the first occurrence and leaves later ones alone. If the piece is not found the test
// fails but the text comes back unedited; the check is EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Checks that reading fails with the given words in its message. A text that is wrongly accepted
// ends the call, since there is no error to inspect, so the remaining cases do not run.
template <class T>
void expect_failures(Reader<T> read, std::initializer_list<std::pair<std::string, const char*>> cases) {
  for (const auto& [text, message_part] : cases) {
    auto r = read_text<T>(text, read);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().message().find(message_part), std::string::npos) << text << ": " << r.error().display();
  }
}

// ---- schema ----

const Reader<Schema> kReadSchema = [](JsonReader& r) { return Schema::from_json(r); };

std::string schema_text(const Schema& s) {
  std::string out;
  JsonWriter w(out);
  s.to_json(w);
  return out;
}

TEST(SchemaJson, WritesInKeyOrderAndRoundTrips) {
  // An empty schema still writes its four members, in this fixed order.
  EXPECT_EQ(schema_text(Schema{}), "{\"version\":0,\"labels\":{},\"edge_types\":{},\"constraints\":[]}");
  Schema s = testing::sample_manifest().schema_;
  s.labels_["a"] = LabelDef{"a", {}};
  s.labels_["ab"] = LabelDef{"ab", {}};
  const std::string text = schema_text(s);
  // Labels come out in byte order: P is 0x50 and sorts before a, 0x61, and a sorts before the
  // longer ab. The quotes and colon in the search keep a from matching inside ab.
  EXPECT_LT(text.find("\"Person\":"), text.find("\"a\":"));
  EXPECT_LT(text.find("\"a\":"), text.find("\"ab\":"));
  EXPECT_NE(text.find("{\"name\":\"emb\",\"data_type\":{\"FloatVector\":{\"dim\":3}},\"nullable\":true,"
                      "\"unique\":false,\"indexed\":false}"),
            std::string::npos);
  EXPECT_NE(text.find("\"kind\":\"Unique\""), std::string::npos);
  EXPECT_EQ(read_text<Schema>(text, kReadSchema), s);
}

TEST(SchemaJson, ReadsDefaultsAndAlternativeForms) {
  // A label given twice is accepted, while a repeated field of a record is refused in the next
  // test. Here constraints and the edge type's properties are left out and read as empty, the
  // unknown member x is skipped, and property q is an array whose fields go by position, with
  // unique and indexed falling back to false.
  auto s = read_text<Schema>(
      "{\"version\":1,\"labels\":{\"L\":{\"name\":\"L\",\"properties\":[{\"name\":\"p\",\"data_type\":\"Utf8\"}]},"
      "\"L\":{\"name\":\"L2\",\"properties\":[[\"q\",{\"Int8Vector\":[0]},true]]}},"
      "\"edge_types\":{\"E\":{\"name\":\"E\",\"src_label\":\"A\",\"dst_label\":\"B\"}},\"x\":[{}]}",
      kReadSchema);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_TRUE(s->constraints_.empty());
  ASSERT_EQ(s->labels_.size(), 1u);
  EXPECT_EQ(s->labels_.at("L").name_, "L2");  // the later member wins
  EXPECT_EQ(s->labels_.at("L").properties_[0], (PropertyDefRepr{"q", DataType::int8_vector(0), true, false, false}));
  EXPECT_TRUE(s->edge_types_.at("E").properties_.empty());
  // The whole schema may also be an array in field order. A variant without data, such as Json or
  // Unique, may be an object holding null instead of a plain string.
  auto defaults = read_text<Schema>(
      "[0,{\"L\":[\"L\",[{\"name\":\"p\",\"data_type\":{\"Json\":null}}]]},{},[[\"c\",\"L\",[\"p\"],{\"Unique\":null}]]]",
      kReadSchema);
  ASSERT_TRUE(defaults.has_value()) << defaults.error().display();
  EXPECT_EQ(defaults->labels_.at("L").properties_[0], (PropertyDefRepr{"p", DataType::of(DataTypeKind::Json), false, false, false}));
  EXPECT_EQ(defaults->constraints_.size(), 1u);
  // 4294967295 is the largest dimension that fits 32 bits, and the unknown member before it is
  // skipped.
  auto dim = read_text<Schema>(
      "{\"version\":0,\"labels\":{\"L\":{\"name\":\"L\",\"properties\":[{\"name\":\"v\",\"data_type\":"
      "{\"FloatVector\":{\"other\":1,\"dim\":4294967295}}}]}},\"edge_types\":{}}",
      kReadSchema);
  ASSERT_TRUE(dim.has_value()) << dim.error().display();
  EXPECT_EQ(dim->labels_.at("L").properties_[0].data_type_, DataType::float_vector(4294967295u));
}

TEST(SchemaJson, RefusesBrokenSchemas) {
  // Puts one property definition into an otherwise valid schema, so that a refusal can come from
  // that definition alone.
  auto with_property = [](std::string def) {
    return "{\"version\":0,\"labels\":{\"L\":{\"name\":\"L\",\"properties\":[" + def + "]}},\"edge_types\":{}}";
  };
  auto with_edge_property = [](std::string name) {
    return "{\"version\":0,\"labels\":{},\"edge_types\":{\"E\":{\"name\":\"E\",\"src_label\":\"A\",\"dst_label\":\"B\","
           "\"properties\":[{\"name\":\"" + name + "\",\"data_type\":\"Bool\"}]}}}";
  };
  // The numbers sit just outside the limits: a dimension of 4294967296 is one more than 32 bits
  // hold, and 0.0 is refused for an integer field. Null does not stand for an empty labels map,
  // and a label must list its properties although an edge type may omit them. Reserved property
  // names are caught during reading, even though the JSON itself is well formed.
  expect_failures<Schema>(
      kReadSchema,
      {
          {"{\"version\":0,\"labels\":{}}", "missing field `edge_types`"},
          {"{\"version\":0,\"edge_types\":{}}", "missing field `labels`"},
          {"{\"version\":0.0,\"labels\":{},\"edge_types\":{}}", "invalid type"},
          {"{\"version\":0,\"labels\":null,\"edge_types\":{}}", "invalid type"},
          {"{\"version\":0,\"version\":0,\"labels\":{},\"edge_types\":{}}", "duplicate field `version`"},
          {"{\"version\":0,\"labels\":{\"L\":{\"name\":\"L\"}},\"edge_types\":{}}", "missing field `properties`"},
          {with_property("{\"name\":\"lsn\",\"data_type\":\"Bool\"}"),
           "schema error: property name 'lsn' collides with an engine-managed column"},
          {with_property("{\"name\":\"\",\"data_type\":\"Bool\"}"), "schema error: property name must be non-empty"},
          {with_edge_property("prop_x"), "schema error: property name 'prop_x' uses the reserved 'prop_' prefix"},
          {with_edge_property("__x"), "uses the reserved '__' prefix"},
          {with_property("{\"name\":\"v\",\"data_type\":\"FloatVector\"}"), "invalid type"},
          {with_property("{\"name\":\"v\",\"data_type\":\"bool\"}"), "unknown variant `bool`"},
          {with_property("{\"name\":\"v\",\"data_type\":{\"FloatVector\":{\"dim\":4294967296}}}"), "invalid value"},
          {with_property("{\"name\":\"v\",\"data_type\":{\"FloatVector\":{}}}"), "missing field `dim`"},
          {with_property("{\"name\":\"v\",\"data_type\":{\"Bool\":1}}"), "invalid type"},
          {with_property("{\"name\":\"v\",\"data_type\":{\"Bool\":null,\"Utf8\":null}}"), "invalid length"},
          {with_property("{\"name\":\"v\"}"), "missing field `data_type`"},
      });
}

// ---- table descriptors ----

const Reader<SstDescriptor> kReadSst = [](JsonReader& r) { return SstDescriptor::from_json(r); };

std::string sst_text(const SstDescriptor& d) {
  std::string out;
  JsonWriter w(out);
  d.to_json(w);
  return out;
}

TEST(SstDescriptorJson, RoundTripsEveryField) {
  for (const auto& d : {testing::full_node_sst(), testing::edge_sst()}) {
    const std::string text = sst_text(d);
    auto back = read_text<SstDescriptor>(text, kReadSst);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, d);
    // Writing again must give the same text, which also holds the member order and number forms
    // steady.
    EXPECT_EQ(sst_text(*back), text);
  }
  const std::string text = sst_text(testing::full_node_sst());
  // Keys are 16 bytes in base64. For 0xff bytes, 21 slashes carry 126 bits, and the last two
  // one-bits, padded with four zeros, give 48, which is w.
  EXPECT_NE(text.find("\"min_key\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"max_key\":\"/////////////////////w==\""), std::string::npos);
  EXPECT_NE(text.find("\"created_at\":\"2023-11-14T22:13:20.120Z\""), std::string::npos);
  EXPECT_NE(text.find("\"per_label_counts\":[[0,2],[4294967295,1]]"), std::string::npos);
}

TEST(SstDescriptorJson, ReadsDefaultsAndAlternativeForms) {
  const std::string edge = sst_text(testing::edge_sst());
  // Removes the members that may be absent. The property_stats piece takes its trailing comma
  // along and the others their leading one, so the text stays valid JSON.
  const std::string trimmed = replace(
      replace(replace(replace(replace(replace(edge, "\"property_stats\":[],", ""), ",\"bloom\":null", ""),
                              ",\"unique_property_indices\":[]", ""),
                      ",\"equality_property_indices\":[]", ""),
              ",\"label_index\":null", ""),
      ",\"per_label_property_stats\":[]", "");
  auto minimal = read_text<SstDescriptor>(trimmed, kReadSst);
  ASSERT_TRUE(minimal.has_value()) << minimal.error().display();
  EXPECT_EQ(*minimal, testing::edge_sst());
  // Unknown members are skipped whether they hold a nested object, an empty array or a number.
  const std::string unknown = replace(edge, "\"scope\"", "\"zzz\":{\"a\":[1,2,{}]},\"yyy\":[],\"xxx\":3,\"scope\"");
  EXPECT_EQ(read_text<SstDescriptor>(unknown, kReadSst), testing::edge_sst());
  // The statistics in this text are still those of an edge table, so reading does not compare kind
  // with kind_specific.
  auto unit_object = read_text<SstDescriptor>(replace(edge, "\"EdgesFwd\"", "{\"Nodes\":null}"), kReadSst);
  ASSERT_TRUE(unit_object.has_value());
  EXPECT_EQ(unit_object->kind_, SstKind::Nodes);
  // The offset is resolved on reading: 22:13:20+02:00 is written back as 20:13:20Z.
  auto offset = read_text<SstDescriptor>(replace(edge, "22:13:20Z", "22:13:20+02:00"), kReadSst);
  ASSERT_TRUE(offset.has_value());
  EXPECT_NE(sst_text(*offset).find("\"2023-11-14T20:13:20Z\""), std::string::npos);
  // The table's size takes values above 32 bits, unlike the property index size refused in the
  // next test.
  auto big = read_text<SstDescriptor>(replace(edge, "\"size_bytes\":0", "\"size_bytes\":4294967296"), kReadSst);
  ASSERT_TRUE(big.has_value());
  // Missing per-label counts read as an empty list, and a posting count of 9 beside it is not
  // questioned.
  auto no_counts = read_text<SstDescriptor>(
      replace(edge, "\"label_index\":null", "\"label_index\":{\"path\":\"p\",\"size_bytes\":1,\"label_count\":0,\"posting_count\":9}"),
      kReadSst);
  ASSERT_TRUE(no_counts.has_value()) << no_counts.error().display();
  EXPECT_TRUE(no_counts->label_index_->per_label_counts_.empty());
  // The array form lists fields by position and stops after kind_specific, leaving the rest to
  // defaults. The histogram needs 64 counts: 1, 0, 1 are written out, and 61 pairs of spaces hold
  // the place of the others. The id is in its 32-digit shape.
  const std::string as_array =
      "[\"22222222222222222222222222222222\",\"EdgesFwd\",\"KNOWS\",0,\"sst/level0/e.edges\",0,0,"
      "\"2023-11-14T22:13:20Z\",\"AAAAAAAAAAAAAAAAAAAAAA==\",\"AAAAAAAAAAAAAAAAAAAAAA==\",0,0,0,0,[],"
      "[\"Edges\",2,0,[[1,0,1" + std::string(61 * 2, ' ') + "],5,6]]]";
  std::string fixed = as_array;
  // Turns each pair of spaces into a comma and a zero, so 3 + 61 gives 64 counts. The loop ends
  // because the replacement contains no spaces.
  for (auto pos = fixed.find("  "); pos != std::string::npos; pos = fixed.find("  ")) fixed.replace(pos, 2, ",0");
  auto arr = read_text<SstDescriptor>(fixed, kReadSst);
  ASSERT_TRUE(arr.has_value()) << arr.error().display();
  EXPECT_EQ(*arr, testing::edge_sst());
}

TEST(SstDescriptorJson, RefusesBrokenDescriptors) {
  const std::string edge = sst_text(testing::edge_sst());
  const std::string node = sst_text(testing::full_node_sst());
  // Sixteen zero bytes in base64. Both keys hold this text, and replace changes the first, which
  // is min_key.
  const std::string key = "\"AAAAAAAAAAAAAAAAAAAAAA==\"";
  // Base64 is read strictly: padding is required, the URL alphabet's - and _ are refused, and so
  // is a final B, whose low bits would be dropped without being zero. Sixteen characters decode to
  // 12 bytes, too few for a key. A misspelt kind_specific counts as an unknown member, so the
  // error is the missing field. 1e2 is refused for an integer field although its value is whole.
  expect_failures<SstDescriptor>(
      kReadSst,
      {
          {replace(edge, key, "\"AAAAAAAAAAAAAAAAAAAAAA\""), "base64 decode: "},
          {replace(edge, key, "\"AAAAAAAAAAAAAAAAAAAA-A==\""), "base64 decode: "},
          {replace(edge, key, "\"AAAAAAAAAAAAAAAAAAAA_A==\""), "base64 decode: "},
          {replace(edge, key, "\"AAAAAAAAAAAAAAAAAAAAAB==\""), "base64 decode: "},
          {replace(edge, key, "\"AAAAAAAAAAAAAAAA\""), "expected 16 bytes, got 12"},
          {replace(edge, "\"EdgesFwd\"", "\"edgesfwd\""), "unknown variant `edgesfwd`"},
          {replace(edge, "\"level\":0", "\"level\":4294967296"), "invalid value"},
          {replace(node, "\"size_bytes\":4294967295,\"key_count\"", "\"size_bytes\":4294967296,\"key_count\""), "invalid value"},
          {replace(node, "\"bits_per_key\":10", "\"bits_per_key\":256"), "invalid value"},
          {replace(node, "[[0,2],", "[[0],"), "invalid length 1"},
          {replace(node, "[[0,2],", "[[0,2,3],"), "invalid length 3"},
          {replace(edge, "\"property_stats\":[]", "\"property_stats\":null"), "invalid type"},
          {replace(edge, "\"kind_specific\"", "\"kind_specificX\""), "missing field `kind_specific`"},
          {replace(edge, "\"row_count\":0,", ""), "missing field `row_count`"},
          {replace(edge, "\"scope\":\"KNOWS\"", "\"scope\":\"KNOWS\",\"scope\":\"\""), "duplicate field `scope`"},
          {replace(edge, "\"22222222-2222-2222-2222-222222222222\"", "\"2222\""), ""},
          {replace(edge, "\"min_lsn\":0", "\"min_lsn\":1e2"), "invalid type"},
          {"[1]", "invalid"},
      });
}

// ---- statistics ----

const Reader<std::vector<PropertyColumnStats>> kReadColumns = [](JsonReader& r) { return read_property_column_stats(r); };
const Reader<KindSpecificStats> kReadKind = [](JsonReader& r) { return read_kind_specific(r); };

// Builds a JSON array of n zeros with the last one replaced, so counts(3, "7") gives [0,0,7]. The
// tests use it for lengths around 64 and to put a value into the highest bucket.
std::string counts(std::size_t n, std::string_view last = "0") {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += (i + 1 == n) ? std::string(last) : "0";
  }
  return out + "]";
}

TEST(StatsJson, ColumnStatsDefaultsAndScalars) {
  // Members may come in any order, and a scalar may be an object or a pair of type and value. The
  // integer 5 under Float64 is read as a float and written back as 5.0. An empty ndv_estimate
  // stays an empty list, while an absent one is written as null.
  auto sparse = read_text<std::vector<PropertyColumnStats>>(
      "[{\"null_count\":3,\"name\":\"prop_a\"},{\"name\":\"b\",\"null_count\":0,\"ndv_estimate\":[],"
      "\"min\":{\"value\":5,\"type\":\"Float64\"},\"max\":[\"Date32\",-1]}]",
      kReadColumns);
  ASSERT_TRUE(sparse.has_value()) << sparse.error().display();
  EXPECT_EQ((*sparse)[0], (PropertyColumnStats{"prop_a", 3, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ((*sparse)[1].min_, StatScalar::float64(5.0));
  EXPECT_EQ((*sparse)[1].max_, StatScalar::date32(-1));
  std::string out;
  JsonWriter w(out);
  write_property_column_stats(*sparse, w);
  EXPECT_EQ(out,
            "[{\"name\":\"prop_a\",\"null_count\":3,\"min\":null,\"max\":null,\"ndv_estimate\":null},"
            "{\"name\":\"b\",\"null_count\":0,\"min\":{\"type\":\"Float64\",\"value\":5.0},"
            "\"max\":{\"type\":\"Date32\",\"value\":-1},\"ndv_estimate\":[]}]");
}

TEST(StatsJson, NonFiniteExtremesAreWrittenAbsent) {
  // JSON has no form for infinity or NaN, so such an extreme is written as null, and a later
  // reader sees no minimum or maximum at all.
  const std::vector<PropertyColumnStats> stats{
      {"f", 0, StatScalar::float64(-INFINITY), StatScalar::float32(NAN), std::nullopt}};
  std::string out;
  JsonWriter w(out);
  write_property_column_stats(stats, w);
  EXPECT_EQ(out, "[{\"name\":\"f\",\"null_count\":0,\"min\":null,\"max\":null,\"ndv_estimate\":null}]");
}

TEST(StatsJson, RefusesBrokenStats) {
  auto column = [](std::string scalar) { return "[{\"name\":\"a\",\"null_count\":0,\"min\":" + scalar + "}]"; };
  // 2147483648 is one more than an Int32 holds, and 256 one more than a byte. Binary scalars are
  // lists of numbers, so base64 text is refused here although table keys use it. The array form
  // needs its five entries, while an object may leave out the optional ones.
  expect_failures<std::vector<PropertyColumnStats>>(
      kReadColumns,
      {
          {column("{\"type\":\"Int32\"}"), "missing field `value`"},
          {column("{\"value\":1}"), "missing field `type`"},
          {column("{\"type\":\"Int32\",\"value\":2147483648}"), "invalid value"},
          {column("{\"type\":\"Int32\",\"value\":1.5}"), "invalid type"},
          {column("{\"type\":\"Binary\",\"value\":[256]}"), "invalid value"},
          {column("{\"type\":\"Binary\",\"value\":\"AA==\"}"), "invalid type"},
          {column("{\"type\":\"Bool\",\"value\":\"true\"}"), "invalid type"},
          {column("{\"type\":\"Text\",\"value\":\"x\"}"), "unknown variant `Text`"},
          {column("[\"Int64\"]"), "invalid length 1"},
          {"[[\"a\",0,null,null]]", "invalid length 4"},
          {"[{\"name\":\"a\"}]", "missing field `null_count`"},
      });
  // The histogram must have exactly 64 counts, so 63 and 65 are both refused, and a single count
  // must fit 32 bits. Repeated members are refused for kind and for the fields of a variant alike.
  expect_failures<KindSpecificStats>(
      kReadKind,
      {
          {"{\"tombstone_count\":1}", "missing field `kind`"},
          {"{\"kind\":\"Nodes\",\"kind\":\"Nodes\",\"tombstone_count\":1}", "duplicate field `kind`"},
          {"{\"kind\":\"Table\"}", "unknown variant `Table`"},
          {"null", "invalid type"},
          {"{\"kind\":\"Edges\",\"key_count\":1,\"tombstone_count\":0}", "missing field `degree_histogram`"},
          {"{\"kind\":\"Edges\",\"key_count\":1,\"tombstone_count\":0,\"degree_histogram\":{\"counts\":" + counts(63) +
               ",\"max_degree\":0,\"sum_degree\":0}}",
           "DegreeHistogram counts must have 64 entries, got 63"},
          {"{\"kind\":\"Edges\",\"key_count\":1,\"tombstone_count\":0,\"degree_histogram\":{\"counts\":" + counts(65) +
               ",\"max_degree\":0,\"sum_degree\":0}}",
           "DegreeHistogram counts must have 64 entries, got 65"},
          {"{\"kind\":\"Edges\",\"key_count\":1,\"tombstone_count\":0,\"degree_histogram\":{\"counts\":" +
               counts(64, "4294967296") + ",\"max_degree\":0,\"sum_degree\":0}}",
           "invalid value"},
          {"{\"kind\":\"TextIndex\",\"doc_count\":1,\"term_count\":2,\"total_len\":3,\"doc_count\":1}", "duplicate field `doc_count`"},
      });
}

TEST(StatsJson, KindSpecificReadsWithKindAnywhere) {
  // With kind at the end, the reader meets the other members before it knows which variant they
  // belong to, and must still place them correctly. The histogram's members are also out of order,
  // with an unknown one among them.
  auto last = read_text<KindSpecificStats>(
      "{\"key_count\":2,\"degree_histogram\":{\"extra\":1,\"counts\":" + counts(64, "7") +
          ",\"sum_degree\":9,\"max_degree\":8},\"tombstone_count\":1,\"kind\":\"Edges\"}",
      kReadKind);
  ASSERT_TRUE(last.has_value()) << last.error().display();
  const auto& edges = std::get<EdgeTableStats>(*last);
  EXPECT_EQ(edges.key_count_, 2u);
  EXPECT_EQ(edges.degree_histogram_.counts_[63], 7u);
  EXPECT_EQ(edges.degree_histogram_.max_degree_, 8u);
  // In array form kind comes first. The metric here is free text, unlike that of a vector index
  // declaration, which accepts a fixed set of names.
  auto vg = read_text<KindSpecificStats>("[\"VectorGraph\",4,\"any text at all\",1,2,3,1,0]", kReadKind);
  ASSERT_TRUE(vg.has_value()) << vg.error().display();
  EXPECT_EQ(std::get<VectorGraphStats>(*vg).metric_, "any text at all");
  EXPECT_EQ(std::get<VectorGraphStats>(*vg).alpha_, 1.0f);
}

TEST(StatsJson, DegreeHistogramBuckets) {
  // The bucket is the position of the highest set bit: degree 1 goes to bucket 0, and 5, binary
  // 101, to bucket 2.
  DegreeHistogram h;
  h.add_key(1);
  h.add_key(5);
  EXPECT_EQ(h.counts_[0], 1u);
  EXPECT_EQ(h.counts_[2], 1u);
  EXPECT_EQ(h.max_degree_, 5u);
  EXPECT_EQ(h.sum_degree_, 6u);
  // The largest degree lands in bucket 63. Adding it to the sum of 6 would wrap round to 5, so the
  // sum stops at the largest 64-bit value instead.
  h.add_key(~0ULL);
  EXPECT_EQ(h.counts_[63], 1u);
  EXPECT_EQ(h.sum_degree_, ~0ULL);
}

// ---- index declarations and WAL segments ----

const Reader<WalSegmentDescriptor> kReadWal = [](JsonReader& r) { return read_wal_segment(r); };
const Reader<VectorIndexDescriptor> kReadVector = [](JsonReader& r) { return read_vector_index(r); };
const Reader<TextIndexDescriptor> kReadText = [](JsonReader& r) { return read_text_index(r); };

// Lets the free write functions be checked in one expression, taking the record type from the
// function passed in.
template <class T>
std::string write_with(void (*write)(const T&, JsonWriter&), const T& value) {
  std::string out;
  JsonWriter w(out);
  write(value, w);
  return out;
}

TEST(IndexDescriptorJson, WalSegments) {
  // A missing hash may be left out, given as null, or dropped from the end of the array. It is
  // written by omitting the member, not as null as in the column statistics.
  for (const char* text : {"{\"seq\":1,\"path\":\"w\",\"last_lsn\":2}", "{\"xxh3\":null,\"seq\":1,\"path\":\"w\",\"last_lsn\":2}",
                           "[1,\"w\",2]", "[1,\"w\",2,null]"}) {
    auto d = read_text<WalSegmentDescriptor>(text, kReadWal);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(write_with(write_wal_segment, *d), "{\"seq\":1,\"path\":\"w\",\"last_lsn\":2}");
  }
  auto full = read_text<WalSegmentDescriptor>("{\"seq\":1,\"path\":\"w\",\"last_lsn\":2,\"xxh3\":18446744073709551615}", kReadWal);
  EXPECT_EQ(full->xxh3_, 18446744073709551615ULL);
  // The hash takes part in equality, so a segment with one differs from the same segment without.
  EXPECT_FALSE(*full == (WalSegmentDescriptor{1, "w", 2, std::nullopt}));
  expect_failures<WalSegmentDescriptor>(kReadWal, {{"{\"path\":\"w\"}", "missing field `seq`"},
                                                   {"{\"seq\":1,\"last_lsn\":1}", "missing field `path`"},
                                                   {"[1,\"w\"]", "invalid length 2"}});
}

TEST(IndexDescriptorJson, VectorAndTextIndexes) {
  // Quantization is absent here, so it reads as None, yet it is written out as none. The integer
  // alpha comes back as 1.0.
  auto v = read_text<VectorIndexDescriptor>(
      "{\"name\":\"i\",\"label\":\"L\",\"property\":\"p\",\"dim\":4294967295,\"metric\":\"dot\",\"r\":1,"
      "\"l_build\":2,\"alpha\":1}",
      kReadVector);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->metric_, VectorMetric::Dot);
  EXPECT_EQ(v->quantization_, VectorQuantization::None);
  EXPECT_EQ(write_with(write_vector_index, *v),
            "{\"name\":\"i\",\"label\":\"L\",\"property\":\"p\",\"dim\":4294967295,\"metric\":\"dot\",\"r\":1,"
            "\"l_build\":2,\"alpha\":1.0,\"quantization\":\"none\"}");
  auto unit = read_text<VectorIndexDescriptor>("[\"i\",\"L\",\"p\",3,{\"euclidean\":null},1,2,0.5,{\"int8\":null}]", kReadVector);
  ASSERT_TRUE(unit.has_value()) << unit.error().display();
  EXPECT_EQ(unit->quantization_, VectorQuantization::Int8);
  // Variant names are case-sensitive, so Cosine is refused. Alpha is required: null is the wrong
  // type, and an array that ends before it is too short. Where several fields are missing, the
  // error names metric, the first of them in field order.
  expect_failures<VectorIndexDescriptor>(
      kReadVector,
      {
          {"[\"i\",\"L\",\"p\",3,\"Cosine\",1,2,0.5]", "unknown variant `Cosine`, expected one of `cosine`, `dot`, `euclidean`"},
          {"[\"i\",\"L\",\"p\",4294967296,\"dot\",1,2,0.5]", "invalid value"},
          {"[\"i\",\"L\",\"p\",\"3\",\"dot\",1,2,0.5]", "invalid type"},
          {"[\"i\",\"L\",\"p\",3,\"dot\",1,2,null]", "invalid type"},
          {"[\"i\",3,\"p\",3,\"dot\",1,2,0.5]", "invalid type"},
          {"[\"i\",\"L\",\"p\",3,\"dot\",1,2]", "invalid length 7"},
          {"{\"name\":\"i\",\"label\":\"L\",\"property\":\"p\",\"dim\":1,\"r\":1}", "missing field `metric`"},
      });
  // An empty property list is accepted, but leaving the member out is an error.
  auto empty = read_text<TextIndexDescriptor>("{\"name\":\"t\",\"label\":\"L\",\"properties\":[]}", kReadText);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->properties_.empty());
  expect_failures<TextIndexDescriptor>(kReadText, {{"{\"name\":\"t\",\"label\":\"L\"}", "missing field `properties`"}});
}

}  // namespace
}  // namespace korvel::core
