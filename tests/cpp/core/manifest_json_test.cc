/*
 * Checks the JSON body of a manifest and the small pointer document in both directions: the exact
 * bytes written, the looser forms accepted on reading, the error kind for broken text, and the
 * checksum that ends a body. Many cases start from a valid body and change one place with
 * replace(), so a refusal can be traced to that edit. The closing tests cover the two comparisons
 * built on this: equality of records apart from creation time, and recognising a manifest's own
 * body in text that may have been rewritten.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "catalog_fixtures.h"
#include "korvel/base/hash.h"
#include "korvel/core/json_record.h"
#include "korvel/core/manifest.h"

namespace korvel::core {
namespace {

using testing::sample_manifest;
using testing::uuid_of;

// Carries no checksum member, so tests can edit it without causing a mismatch. Its time ends in
// "20.5Z", which the reader accepts although the writer gives "20.500Z".
constexpr const char* kBootstrapBody =
    "{\"version\":0,\"epoch\":0,\"writer_id\":\"11111111-1111-1111-1111-111111111111\","
    "\"created_at\":\"2023-11-14T22:13:20.5Z\",\"schema\":{\"version\":0,\"labels\":{},\"edge_types\":{},"
    "\"constraints\":[]},\"ssts\":[],\"wal_segments\":[],\"label_dict\":[],\"vector_indexes\":[],"
    "\"text_indexes\":[]}";

// Copies the text while the temporary result of to_json() still lives. The result is not checked,
// so the manifest must be one that can be encoded.
std::string body_of(const Manifest& m) { return std::string(m.to_json()->view()); }

// A body as the writer ends it: its text, then the checksum member over that text.
std::string sealed(std::string_view body_written_before) {
  // The checksum covers the text up to, but not including, the comma before its own member. For
  // {"a":1} the hashed part is {"a":1 and the closing brace comes back after the number.
  std::string open(body_written_before.substr(0, body_written_before.size() - 1));  // without its closing brace
  return open + ",\"body_xxh3\":" + std::to_string(base::xxh3_64(open)) + "}";
}

// Changes the first match only, which is why patterns for the manifest's version run on into
// "epoch": the schema has a version of its own. A pattern that is not found fails the test instead
// of quietly trying the unedited text.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ManifestJson, BootstrapBodyIsExactAndRoundTrips) {
  const Manifest m = Manifest::bootstrap(uuid_of(0x11), base::Timestamp{1'700'000'000, 500'000'000});
  std::string expected = kBootstrapBody;
  // The time has to be rewritten before sealing, because the checksum covers it.
  expected = sealed(replace(expected, "20.5Z", "20.500Z"));
  EXPECT_EQ(body_of(m), expected);
  auto back = Manifest::from_json(expected);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, m);
}

TEST(ManifestJson, FullManifestRoundTripsToIdenticalBytes) {
  const Manifest m = sample_manifest();
  const std::string text = body_of(m);
  auto back = Manifest::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(body_of(*back), text);
  // The number of fraction digits depends on the value: 1.5 milliseconds needs six, half a second
  // in the bootstrap body gets three, and the whole second in the edge descriptor has none.
  EXPECT_NE(text.find("\"created_at\":\"2023-11-14T22:13:20.001500Z\""), std::string::npos);
  // The brace directly after last_lsn shows that an unset segment checksum is left out, unlike the
  // descriptor's bloom and label_index, which are written as null.
  EXPECT_NE(text.find("{\"seq\":2,\"path\":\"ns/wal/0000000000000002.wal\",\"last_lsn\":12}"), std::string::npos);
}

TEST(ManifestJson, EdgeDescriptorIsWrittenExactly) {
  std::string out;
  JsonWriter w(out);
  testing::edge_sst().to_json(w);
  // The histogram is written at its full 64 entries, here 1,0,1 and 61 zeros. It fits the other
  // figures: two keys with a degree sum of 6 and a maximum of 5 have degrees 1 and 5, counted in
  // slots 0 and 2.
  std::string counts = "1,0,1";
  for (int i = 3; i < 64; ++i) counts += ",0";
  EXPECT_EQ(out,
            "{\"id\":\"22222222-2222-2222-2222-222222222222\",\"kind\":\"EdgesFwd\",\"scope\":\"KNOWS\","
            "\"level\":0,\"path\":\"sst/level0/e.edges\",\"size_bytes\":0,\"row_count\":0,"
            "\"created_at\":\"2023-11-14T22:13:20Z\",\"min_key\":\"AAAAAAAAAAAAAAAAAAAAAA==\","
            "\"max_key\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"min_lsn\":0,\"max_lsn\":0,\"schema_version_min\":0,"
            "\"schema_version_max\":0,\"property_stats\":[],\"kind_specific\":{\"kind\":\"Edges\",\"key_count\":2,"
            "\"tombstone_count\":0,\"degree_histogram\":{\"counts\":[" +
                counts +
                "],\"max_degree\":5,\"sum_degree\":6}},\"bloom\":null,\"unique_property_indices\":[],"
                "\"equality_property_indices\":[],\"label_index\":null,\"per_label_property_stats\":[]}");
}

TEST(ManifestJson, ReadsAlternativeForms) {
  const std::string base = kBootstrapBody;
  // Leaves out the lists, including the schema's constraints, which then read as empty. Key order
  // is free, and the writer id may stand in braces.
  const std::string minimal =
      "{\"schema\":{\"edge_types\":{},\"labels\":{},\"version\":0},\"created_at\":\"2023-11-14T22:13:20.5Z\","
      "\"writer_id\":\"{11111111-1111-1111-1111-111111111111}\",\"epoch\":0,\"version\":0}";
  // Positional form: the values follow the order of the members as written, in the schema too, and
  // trailing lists may be absent.
  const std::string as_array =
      "[0,0,\"urn:uuid:11111111-1111-1111-1111-111111111111\",\"2023-11-14T22:13:20.5Z\",[0,{},{}]]";
  // An unknown member is skipped together with its nested value.
  const std::string extra = replace(base, "\"ssts\"", "\"x\":{\"a\":[1,{\"b\":null}]},\"ssts\"");
  const std::string spaced = " \n" + replace(base, ":0,\"epoch\"", " : 0 ,\t\"epoch\"") + "\r\n ";
  const Manifest expected = *Manifest::from_json(base);
  for (const auto& text : {minimal, as_array, extra, spaced}) {
    auto m = Manifest::from_json(text);
    ASSERT_TRUE(m.has_value()) << text << ": " << m.error().display();
    EXPECT_EQ(*m, expected) << text;
  }
  // 22:13:20.5 at +02:00 is 20:13:20.5 in UTC, 7200 seconds earlier. The offset itself is not
  // kept, so writing gives the UTC time with Z.
  auto offset = Manifest::from_json(replace(base, "22:13:20.5Z", "22:13:20.5+02:00"));
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->created_at_.seconds, 1'700'000'000 - 7200);
  EXPECT_NE(body_of(*offset).find("\"2023-11-14T20:13:20.500Z\""), std::string::npos);
  auto extremes = Manifest::from_json(
      replace(base, "\"version\":0,\"epoch\":0", "\"version\":18446744073709551615,\"epoch\":18446744073709551615"));
  ASSERT_TRUE(extremes.has_value());
  EXPECT_EQ(extremes->version_, 18446744073709551615ULL);
  EXPECT_EQ(extremes->epoch_, 18446744073709551615ULL);
  // A label's id is its position, so the repeated "Person" must still take slot 2 and the size is
  // 3, while lookup gives the first position, 0.
  auto dict = Manifest::from_json(replace(base, "\"label_dict\":[]", "\"label_dict\":[\"Person\",\"City\",\"Person\"]"));
  ASSERT_TRUE(dict.has_value());
  EXPECT_EQ(dict->label_dict_.lookup("Person"), 0u);
  EXPECT_EQ(dict->label_dict_.lookup("City"), 1u);
  EXPECT_EQ(dict->label_dict_.size(), 3u);
}

TEST(ManifestJson, RefusesBrokenBodies) {
  const std::string base = kBootstrapBody;
  struct Case {
    std::string text;
    JsonError::Kind kind;
    const char* names;
  };
  // A list given as null is refused even though an absent one reads as empty. For a version, -1 is
  // an integer with a bad value, but 1.0 and 18446744073709551616, one past the unsigned maximum,
  // count as the wrong type. With both version and epoch gone, the error names version. Four
  // positional elements are too few because the schema is required, and twelve are too many.
  const Case cases[] = {
      {replace(base, "\"ssts\":[]", "\"ssts\":null"), JsonError::Kind::InvalidType, ""},
      {replace(base, "\"label_dict\":[]", "\"label_dict\":null"), JsonError::Kind::InvalidType, ""},
      {replace(base, "\"created_at\":\"2023-11-14T22:13:20.5Z\",", ""), JsonError::Kind::MissingField, "`created_at`"},
      {replace(base, "\"version\":0,\"epoch\":0,", ""), JsonError::Kind::MissingField, "`version`"},
      {replace(base, "\"epoch\":0,", "\"epoch\":0,\"epoch\":0,"), JsonError::Kind::DuplicateField, "`epoch`"},
      {replace(base, "\"version\":0,\"epoch\"", "\"version\":-1,\"epoch\""), JsonError::Kind::InvalidValue, ""},
      {replace(base, "\"version\":0,\"epoch\"", "\"version\":1.0,\"epoch\""), JsonError::Kind::InvalidType, ""},
      {replace(base, "\"version\":0,\"epoch\"", "\"version\":18446744073709551616,\"epoch\""), JsonError::Kind::InvalidType, ""},
      {replace(base, "11111111-1111-1111-1111-111111111111", "not-a-uuid"), JsonError::Kind::Custom, ""},
      {replace(base, "22:13:20.5Z", "25:13:20.5Z"), JsonError::Kind::Custom, ""},
      {replace(base, "\"constraints\":[]", "\"constraints\":[{\"name\":\"c\",\"label\":\"L\",\"properties\":[],\"kind\":\"Check\"}]"),
       JsonError::Kind::UnknownVariant, "`Unique`"},
      {base + "x", JsonError::Kind::TrailingCharacters, ""},
      {"[0,0,\"11111111-1111-1111-1111-111111111111\",\"2023-11-14T22:13:20Z\"]", JsonError::Kind::InvalidLength, ""},
      {"[0,0,\"11111111-1111-1111-1111-111111111111\",\"2023-11-14T22:13:20Z\",[0,{},{}],[],[],[],[],[],0,0]",
       JsonError::Kind::InvalidLength, ""},
      {"\"manifest\"", JsonError::Kind::InvalidType, "Manifest"},
      {base.substr(0, base.size() / 2), JsonError::Kind::Eof, ""},
  };
  for (const auto& c : cases) {
    auto m = Manifest::from_json(c.text);
    // Stops here on an accepted body, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().kind(), c.kind) << c.text << ": " << m.error().display();
    EXPECT_NE(m.error().message().find(c.names), std::string::npos) << m.error().display();
  }
}

// A body checks its own text against the checksum it ends with; one written before the checksum
// existed has none and reads as it always did.
TEST(ManifestJson, BodyChecksum) {
  const Manifest m = sample_manifest();
  const std::string text = body_of(m);
  ASSERT_TRUE(Manifest::from_json(text).has_value());
  // Undoes the sealing: cuts from the checksum's comma and puts the closing brace back. Searching
  // from the end finds the member where the writer places it.
  const std::string without = text.substr(0, text.rfind(",\"body_xxh3\":")) + "}";
  auto plain = Manifest::from_json(without);
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_EQ(*plain, m);

  struct Case {
    const char* what;
    std::string text;
    std::string message_starts;
  };
  // These texts remain well-formed JSON, so the checksum rule alone has to refuse them. The third
  // case alters the last digit, the character before the closing brace: a 0 becomes 1 and any
  // other digit becomes 0, so it differs whatever the checksum is. The fourth has the member first
  // and gets a message about its place, not a mismatch.
  const Case cases[] = {
      {"a label renamed by one character", replace(text, "\"Person\"", "\"Persom\""),
       "checksum mismatch: the body says "},
      {"a WAL segment's last LSN lowered", replace(text, "\"last_lsn\":12", "\"last_lsn\":2"),
       "checksum mismatch: the body says "},
      {"a changed checksum", text.substr(0, text.size() - 2) + (text[text.size() - 2] == '0' ? "1}" : "0}"),
       "checksum mismatch: the body says "},
      {"the checksum not last", replace(without, "\"version\":", "\"body_xxh3\":1,\"version\":"),
       "checksum member `body_xxh3` is not the last of the body"},
  };
  for (const Case& c : cases) {
    auto read = Manifest::from_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_TRUE(read.error().message().starts_with(c.message_starts)) << c.what << ": " << read.error().display();
  }
}

// The pointer also reads from reordered members or a positional array, but has no optional part:
// two elements or a missing path are refused. Comparing a result directly with p covers failure as
// well, because an error never equals a value.
TEST(ManifestJson, PointerDocument) {
  const ManifestPointer p{18446744073709551615ULL, 3, "ns/manifest/v0000000000000001.json"};
  const std::string text(p.to_json().view());
  EXPECT_EQ(text, "{\"version\":18446744073709551615,\"epoch\":3,\"manifest_path\":\"ns/manifest/v0000000000000001.json\"}");
  EXPECT_EQ(ManifestPointer::from_json(text), p);
  EXPECT_EQ(ManifestPointer::from_json(
                "{\"manifest_path\":\"ns/manifest/v0000000000000001.json\",\"epoch\":3,\"version\":18446744073709551615}"),
            p);
  EXPECT_EQ(ManifestPointer::from_json("[18446744073709551615,3,\"ns/manifest/v0000000000000001.json\"]"), p);
  EXPECT_EQ(ManifestPointer::from_json("[1,3]").error().kind(), JsonError::Kind::InvalidLength);
  auto missing = ManifestPointer::from_json("{\"version\":1,\"epoch\":3}");
  EXPECT_EQ(missing.error().kind(), JsonError::Kind::MissingField);
  EXPECT_NE(missing.error().message().find("manifest_path"), std::string::npos);
}

// JSON has no notation for NaN or infinity, so writing must fail rather than produce a body that
// cannot be read back.
TEST(ManifestJson, RefusesNonFiniteAlphaOnWrite) {
  Manifest m = sample_manifest();
  m.vector_indexes_[0].alpha_ = NAN;
  auto refused = m.to_json();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<StorageError::Json>());
  // Starts again from a fresh sample; otherwise the NaN set above would still cause the refusal
  // and the infinity below would go untested.
  m = sample_manifest();
  m.ssts_[0].kind_specific_ = VectorGraphStats{4, "l2", 1, 2, 3, INFINITY, 0};
  EXPECT_FALSE(m.to_json().has_value());
}

// Only the manifest's own creation time is left out. The creation time of an SST inside it still
// counts, as does the order of the SSTs.
TEST(ManifestEquality, IgnoresOnlyCreationTime) {
  const Manifest a = sample_manifest();
  Manifest b = a;
  b.created_at_ = base::Timestamp{1, 2};
  EXPECT_TRUE(manifest_records_eq(a, b));
  EXPECT_FALSE(a == b);

  // Applies the change to a new copy of a, so changes do not add up and each one must be noticed
  // alone.
  auto differs = [&](auto change) {
    Manifest c = a;
    change(c);
    return !manifest_records_eq(a, c);
  };
  EXPECT_TRUE(differs([](Manifest& c) { c.writer_id_ = uuid_of(0x12); }));
  EXPECT_TRUE(differs([](Manifest& c) { c.epoch_ += 1; }));
  EXPECT_TRUE(differs([](Manifest& c) { std::swap(c.ssts_[0], c.ssts_[1]); }));
  EXPECT_TRUE(differs([](Manifest& c) { c.schema_.constraints_.push_back(c.schema_.constraints_[0]); }));
  EXPECT_TRUE(differs([](Manifest& c) { c.ssts_[0].created_at_.nanos += 1; }));
  EXPECT_TRUE(differs([](Manifest& c) { c.wal_segments_[0].xxh3_.reset(); }));
  EXPECT_TRUE(differs([](Manifest& c) { c.ssts_[0].property_stats_[0].min_ = StatScalar::int32(-3); }));
  EXPECT_TRUE(differs([](Manifest& c) { c.schema_.labels_["Person"].properties_[1].data_type_.dim_ = 4; }));

  // Floats compare by value, not by bits. NaN differs from itself, so two manifests altered in the
  // same way are unequal, while 0.0 and -0.0 are equal although their bits differ.
  Manifest nan1 = a, nan2 = a;
  nan1.ssts_[0].property_stats_[0].min_ = StatScalar::float64(NAN);
  nan2.ssts_[0].property_stats_[0].min_ = StatScalar::float64(NAN);
  EXPECT_FALSE(manifest_records_eq(nan1, nan2));
  nan1.ssts_[0].property_stats_[0].min_ = StatScalar::float64(0.0);
  nan2.ssts_[0].property_stats_[0].min_ = StatScalar::float64(-0.0);
  EXPECT_TRUE(manifest_records_eq(nan1, nan2));
}

TEST(ManifestEquality, OwnBodyTest) {
  const Manifest own = sample_manifest();
  const std::string written = body_of(own);
  EXPECT_TRUE(is_own_manifest_body(written, written, own));
  // Same bytes count as own without being read, whatever they hold.
  EXPECT_TRUE(is_own_manifest_body("not json", "not json", own));
  // Re-serialised with another key order and white space (without the checksum, which holds only
  // for the writer's own text): recognised by reading.
  Manifest later = own;
  // The creation time differs from that of own, so this text can match only through the comparison
  // that leaves it out.
  later.created_at_ = base::Timestamp{5, 0};
  const std::string later_body = body_of(later);
  const std::string unsealed = later_body.substr(0, later_body.rfind(",\"body_xxh3\":")) + "}";
  // Removes the leading version and epoch; the next line puts them back in swapped order after a
  // new brace and line break, and substr(1) drops the old brace.
  const std::string rewritten = replace(unsealed, "\"version\":4,\"epoch\":2,", "");
  const std::string moved = "{\n\"epoch\":2,\"version\":4," + rewritten.substr(1);
  EXPECT_TRUE(is_own_manifest_body(moved, written, own));
  // Without its closing brace the text neither equals the written bytes nor parses, and the answer
  // is false rather than an error.
  EXPECT_FALSE(is_own_manifest_body(written.substr(0, written.size() - 1), written, own));
  Manifest other = own;
  other.writer_id_ = uuid_of(0x33);
  // A complete body with a valid checksum is still not own when another writer's id is in it.
  EXPECT_FALSE(is_own_manifest_body(body_of(other), written, own));
}

}  // namespace
}  // namespace korvel::core
