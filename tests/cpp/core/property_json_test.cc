/*
 * Pins the JSON form of property values and of node and edge write records, in both directions.
 * Types that JSON can express are written plainly, the others as an object with one tag key such
 * as $date. Tables of cases check the exact text written, the value read back and the kind of
 * error for bad text. The record tests build on the value tests, because a record carries a
 * property map: whatever a value loses or refuses shows up again there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/core/property_json.h"
#include "korvel/core/write_records.h"

namespace korvel::core {
namespace {

using PV = PropertyValue;

std::string to_json(const PV& v) {
  std::string out;
  property_value_to_json(v, out);
  return out;
}

// A failed read is reported without ending the test and gives null, so the caller's loop still
// reaches its other cases.
PV from_json(std::string_view text) {
  auto v = property_value_from_json_text(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().display());
  return v ? *v : PV::null();
}

// Wraps the integer 1 in the given number of lists; 0 gives the bare integer. In JSON each list
// costs two levels, the object holding $list and the array inside it, which is what the nesting
// tests count with.
PV nested_lists(int depth) {
  PV v = PV::i64(1);
  for (int i = 0; i < depth; ++i) v = PV::list({v});
  return v;
}

TEST(PropertyJson, WritesEachVariantExactly) {
  // b is given first, yet the expected text has A first: names are written in byte order, capitals
  // before small letters.
  PropertyMap inner{{"b", PV::i64(2)}, {"A", PV::null()}};
  struct Case {
    PV value;
    const char* json;
  };
  // A whole F64 keeps its .0, since a bare 1 would read back as I64. NaN and the infinities have
  // no JSON form and become null. Vector elements are written with the digits a float needs, so
  // 0.1f gives 0.1 and not the longer digits of its double value. The smallest integer is spelt as
  // a subtraction because 9223372036854775808 does not fit a long long.
  const Case cases[] = {
      {PV::null(), "null"},
      {PV::boolean(true), "true"},
      {PV::i64(-9223372036854775807LL - 1), "-9223372036854775808"},
      {PV::f64(1.0), "1.0"},
      {PV::f64(-0.0), "-0.0"},
      {PV::f64(0.1), "0.1"},
      {PV::f64(1e300), "1e+300"},
      {PV::f64(std::nan("")), "null"},
      {PV::f64(-INFINITY), "null"},
      {PV::str("q\"\\\b\t\n\f\r\x01\x1f é"), "\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f é\""},
      {PV::bytes({0, 255}), "{\"$bytes\":[0,255]}"},
      {PV::vec({}), "[]"},
      {PV::vec({0.1f, 1.0f, NAN}), "[0.1,1.0,null]"},
      {PV::vec_i8({1, -2}, 0.5f), "{\"$i8vec\":[0.5,[1,-2]]}"},
      {PV::date(-1), "{\"$date\":-1}"},
      {PV::datetime(42), "{\"$datetime\":42}"},
      {PV::list({}), "{\"$list\":[]}"},
      {PV::list({PV::i64(1), PV::vec({2.0f})}), "{\"$list\":[1,[2.0]]}"},
      {PV::map({}), "{\"$map\":{}}"},
      {PV::map(inner), "{\"$map\":{\"A\":null,\"b\":2}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.value), c.json) << c.value.debug();
}

TEST(PropertyJson, ReadsBackWhatItWrites) {
  PropertyMap leaf{{"k", PV::list({PV::map({{"x", PV::date(3)}})})}};
  // Limits and empty containers are the cases most easily lost. The list of two integers depends
  // on its $list tag: a plain [1,2] would come back as a vector of floats.
  const PV values[] = {
      PV::null(), PV::boolean(false), PV::i64(std::numeric_limits<std::int64_t>::max()),
      PV::i64(std::numeric_limits<std::int64_t>::min()), PV::f64(1.0), PV::f64(-0.0),
      PV::f64(5e-324), PV::f64(1.7976931348623157e308), PV::str(""), PV::str("\x7f\xe2\x82\xac"),
      PV::bytes({}), PV::vec({}), PV::vec({1.5f, -3.4028235e38f}), PV::vec_i8({}, 1e-8f),
      PV::date(std::numeric_limits<std::int32_t>::min()), PV::datetime(-5), PV::list({}),
      PV::list({PV::i64(1), PV::i64(2)}), PV::list({PV::vec({1.0f})}), PV::map({}), PV::map(leaf),
  };
  for (const auto& v : values) {
    const PV back = from_json(to_json(v));
    EXPECT_EQ(back, v) << to_json(v);
    // -0.0 and 0.0 compare equal as doubles, so the sign bit is checked separately.
    if (auto f = v.get_if<double>(); f != nullptr) {
      EXPECT_EQ(std::signbit(*f), std::signbit(*back.get_if<double>()));
    }
  }
  // NaN is kept out of the table because it does not come back: it is written as null and read as
  // Null. An empty object reads as Null too.
  EXPECT_TRUE(from_json(to_json(PV::f64(NAN))).is_null());
  EXPECT_TRUE(from_json("{}").is_null());
}

TEST(PropertyJson, ClassifiesNumbers) {
  struct Case {
    const char* json;
    PV value;
  };
  // Without a point or exponent a number becomes I64 if it fits in 64 bits, signed or unsigned.
  // The upper unsigned half keeps its bits, so 18446744073709551615 reads as -1, and one more
  // turns into F64. -0 is an F64, since an integer cannot hold the sign. A value too small for a
  // double becomes 0.0, and an array element too large for a float becomes infinity. Escapes in a
  // key are decoded before the tag is matched.
  const Case cases[] = {
      {"1", PV::i64(1)},
      {"1.0", PV::f64(1.0)},
      {"1e2", PV::f64(100.0)},
      {"-0", PV::f64(-0.0)},
      {"0", PV::i64(0)},
      {"9223372036854775807", PV::i64(9223372036854775807LL)},
      {"-9223372036854775808", PV::i64(-9223372036854775807LL - 1)},
      {"9223372036854775808", PV::i64(-9223372036854775807LL - 1)},
      {"18446744073709551615", PV::i64(-1)},
      {"18446744073709551616", PV::f64(18446744073709551616.0)},
      {"-9223372036854775809", PV::f64(-9223372036854775809.0)},
      {"1e-400", PV::f64(0.0)},
      {" [1, 2] ", PV::vec({1.0f, 2.0f})},
      {"[1e39]", PV::vec({INFINITY})},
      {"[3.4028235e38]", PV::vec({3.4028235e38f})},
      {"{\"\\u0024date\":1}", PV::date(1)},
      {"\"a\\u0000b\"", PV::str(std::string("a\0b", 3))},
  };
  for (const auto& c : cases) {
    const PV v = from_json(c.json);
    EXPECT_EQ(v, c.value) << c.json << " gave " << v.debug();
    if (auto f = v.get_if<double>(); f != nullptr) {
      EXPECT_EQ(std::signbit(*f), std::signbit(*c.value.get_if<double>())) << c.json;
    }
  }
}

TEST(PropertyJson, RefusesMalformedValues) {
  struct Case {
    const char* json;
    JsonError::Kind kind;
    // An empty string is found in any message, so those rows check the kind alone.
    const char* message_part;
  };
  // The kinds separate a wrong type from a wrong range: in $bytes, 1.0 is InvalidType but 256 is
  // InvalidValue. A pair with too few items is InvalidLength, one with too many
  // TrailingCharacters. The first key decides how an object is read, so x before $date is an
  // unknown field, while a second key after a valid tag breaks the one-key rule. 01 fails with
  // TrailingCharacters because 0 is already a whole number and the 1 is left over.
  const Case cases[] = {
      {"{\"x\":1}", JsonError::Kind::UnknownField, "`$date`, `$datetime`, `$list`, `$map`, `$bytes`, `$i8vec`"},
      {"{\"x\":1,\"$date\":1}", JsonError::Kind::UnknownField, "unknown field `x`"},
      {"{\"$map\":{},\"a\":1}", JsonError::Kind::Custom, "$map map must have exactly one key"},
      {"{\"$list\":[],\"$list\":[]}", JsonError::Kind::Custom, "$list map must have exactly one key"},
      {"{\"$bytes\":[],\"a\":1}", JsonError::Kind::Custom, "$bytes map must have exactly one key"},
      {"{\"$i8vec\":[1,[]],\"a\":1}", JsonError::Kind::Custom, "$i8vec map must have exactly one key"},
      {"{\"$date\":1,\"a\":1}", JsonError::Kind::Custom, "$date map must have exactly one key"},
      {"{\"$datetime\":1,\"a\":1}", JsonError::Kind::Custom, "$datetime map must have exactly one key"},
      {"[null]", JsonError::Kind::InvalidType, ""},
      {"[true]", JsonError::Kind::InvalidType, ""},
      {"[\"a\"]", JsonError::Kind::InvalidType, ""},
      {"[[]]", JsonError::Kind::InvalidType, ""},
      {"[{}]", JsonError::Kind::InvalidType, ""},
      {"{\"$bytes\":[256]}", JsonError::Kind::InvalidValue, ""},
      {"{\"$bytes\":[-1]}", JsonError::Kind::InvalidValue, ""},
      {"{\"$bytes\":[1.0]}", JsonError::Kind::InvalidType, ""},
      {"{\"$bytes\":\"AQ==\"}", JsonError::Kind::InvalidType, ""},
      {"{\"$i8vec\":[1,[128]]}", JsonError::Kind::InvalidValue, ""},
      {"{\"$i8vec\":[1,[-129]]}", JsonError::Kind::InvalidValue, ""},
      {"{\"$i8vec\":[1]}", JsonError::Kind::InvalidLength, ""},
      {"{\"$i8vec\":[1,[],3]}", JsonError::Kind::TrailingCharacters, ""},
      {"{\"$i8vec\":[null,[]]}", JsonError::Kind::InvalidType, ""},
      {"{\"$date\":2147483648}", JsonError::Kind::InvalidValue, ""},
      {"{\"$date\":1.5}", JsonError::Kind::InvalidType, ""},
      {"{\"$datetime\":1e3}", JsonError::Kind::InvalidType, ""},
      {"{\"$datetime\":9223372036854775808}", JsonError::Kind::InvalidValue, ""},
      {"{\"$map\":null}", JsonError::Kind::InvalidType, ""},
      {"{\"$list\":{}}", JsonError::Kind::InvalidType, ""},
      {"1 x", JsonError::Kind::TrailingCharacters, ""},
      {"", JsonError::Kind::Eof, ""},
      {"[1,", JsonError::Kind::Eof, ""},
      {"\"\xff\"", JsonError::Kind::Syntax, ""},
      {"\"\\ud800\"", JsonError::Kind::Syntax, ""},
      {"1e400", JsonError::Kind::Syntax, ""},
      {"01", JsonError::Kind::TrailingCharacters, ""},
      {"NaN", JsonError::Kind::Syntax, ""},
  };
  for (const auto& c : cases) {
    auto v = property_value_from_json_text(c.json);
    // This has to end the test on failure, because the lines below ask for an error that exists
    // only when the read was refused.
    ASSERT_FALSE(v.has_value()) << c.json << " read as " << v->debug();
    EXPECT_EQ(v.error().kind(), c.kind) << c.json << ": " << v.error().display();
    EXPECT_NE(v.error().message().find(c.message_part), std::string::npos) << v.error().display();
  }
}

TEST(PropertyJson, MapReadsInNameOrderLastWins) {
  // At the top of a property map $map is an ordinary name, not a tag. b appears twice and keeps 3,
  // the later value. The output order follows the bytes: $, B, a, b.
  auto m = property_map_from_json_text("{\"b\":1,\"a\":2,\"b\":3,\"$map\":4,\"B\":5}");
  ASSERT_TRUE(m.has_value());
  std::string out;
  property_map_to_json(*m, out);
  EXPECT_EQ(out, "{\"$map\":4,\"B\":5,\"a\":2,\"b\":3}");
  EXPECT_FALSE(property_map_from_json_text("null").has_value());
}

TEST(PropertyJson, NestingBudgetIs127Levels) {
  // A list takes two levels per nesting, so 63 lists plus the innermost value fit, 64 do not.
  std::string ok_text;
  property_value_to_json(nested_lists(63), ok_text);
  EXPECT_TRUE(property_value_from_json_text(ok_text).has_value());
  // 64 lists make 128 levels, one over the budget. The writer still produces them, so the refusal
  // comes from the reading side.
  std::string deep_text;
  property_value_to_json(nested_lists(64), deep_text);
  auto deep = property_value_from_json_text(deep_text);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), JsonError::Kind::RecursionLimit);
  // Exactly 127 plain arrays pass the tokenizer; 128 do not.
  EXPECT_EQ(JsonReader::open(std::string(127, '[') + std::string(127, ']')).has_value(), true);
  EXPECT_EQ(JsonReader::open(std::string(128, '[') + std::string(128, ']')).error().kind(),
            JsonError::Kind::RecursionLimit);
  // The brackets are never closed, but the depth limit has to be hit long before the end of the
  // text is reached, hence RecursionLimit and not Eof.
  EXPECT_EQ(JsonReader::open(std::string(1'000'000, '[')).error().kind(), JsonError::Kind::RecursionLimit);
}

TEST(WriteRecords, NodeRecordBytesAndRoundTrip) {
  NodeWriteRecord rec{{}, 3, {0, 2}};
  // The field order is part of the stored form: properties, then schema_version, then labels.
  EXPECT_EQ(rec.to_json()->view(), "{\"properties\":{},\"schema_version\":3,\"labels\":[0,2]}");
  // Uses the largest 64-bit version and a repeated label id: labels must come back in the order
  // given, with duplicates kept.
  NodeWriteRecord full{{{"name", PV::str("x")}, {"v", PV::vec({1.0f})}}, 18446744073709551615ULL, {5, 5, 1}};
  auto bytes = full.to_json();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(NodeWriteRecord::from_json(bytes->view()), full);
  EdgeWriteRecord edge{{{"w", PV::f64(0.5)}}, 7};
  EXPECT_EQ(edge.to_json()->view(), "{\"properties\":{\"w\":0.5},\"schema_version\":7}");
  EXPECT_EQ(EdgeWriteRecord::from_json(edge.to_json()->view()), edge);
}

TEST(WriteRecords, ReadsAlternativeForms) {
  struct Case {
    const char* json;
    NodeWriteRecord expected;
  };
  // Missing fields take their defaults: an empty map, version 0, no labels. Unknown fields are
  // skipped however deep they go. A record may also be an array that gives the fields by position,
  // properties first, and it may stop early. 4294967295 is the largest label id.
  const Case cases[] = {
      {"{}", {}},
      {" {\"labels\":[1],\"extra\":{\"deep\":[1,{}]},\"schema_version\":2} ", {{}, 2, {1}}},
      {"[{\"a\":1}]", {{{"a", PV::i64(1)}}, 0, {}}},
      {"[{},4,[4294967295]]", {{}, 4, {4294967295u}}},
  };
  for (const auto& c : cases) {
    auto rec = NodeWriteRecord::from_json(c.json);
    ASSERT_TRUE(rec.has_value()) << c.json << ": " << rec.error().display();
    EXPECT_EQ(*rec, c.expected) << c.json;
  }
  // An edge record has no labels, so the field is skipped like any other unknown one.
  auto edge = EdgeWriteRecord::from_json("{\"labels\":[1,2],\"schema_version\":1}");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->schema_version_, 1u);
}

TEST(WriteRecords, RefusesMalformedRecords) {
  struct Case {
    const char* json;
    JsonError::Kind kind;
  };
  // A record refuses a repeated field, unlike a property map, where the last value wins. A version
  // of -1 is an integer out of range, hence InvalidValue, but 18446744073709551616 no longer fits
  // any 64-bit integer and counts as a float, hence InvalidType. The array form takes at most
  // three items.
  const Case cases[] = {
      {"{\"labels\":[],\"labels\":[]}", JsonError::Kind::DuplicateField},
      {"{\"labels\":[4294967296]}", JsonError::Kind::InvalidValue},
      {"{\"labels\":[-1]}", JsonError::Kind::InvalidValue},
      {"{\"labels\":[1.0]}", JsonError::Kind::InvalidType},
      {"{\"labels\":[\"a\"]}", JsonError::Kind::InvalidType},
      {"{\"schema_version\":-1}", JsonError::Kind::InvalidValue},
      {"{\"schema_version\":18446744073709551616}", JsonError::Kind::InvalidType},
      {"[{},1,[],4]", JsonError::Kind::InvalidLength},
      {"\"x\"", JsonError::Kind::InvalidType},
      {"null", JsonError::Kind::InvalidType},
      {"", JsonError::Kind::Eof},
      {"{} {}", JsonError::Kind::TrailingCharacters},
  };
  for (const auto& c : cases) {
    auto rec = NodeWriteRecord::from_json(c.json);
    ASSERT_FALSE(rec.has_value()) << c.json;
    EXPECT_EQ(rec.error().kind(), c.kind) << c.json << ": " << rec.error().display();
  }
  auto named = NodeWriteRecord::from_json("[]x");
  EXPECT_FALSE(named.has_value());
  // Messages must name what went wrong: the record type here, the repeated field below.
  auto typed = NodeWriteRecord::from_json("1");
  EXPECT_NE(typed.error().message().find("NodeWriteRecord"), std::string::npos);
  auto dup = NodeWriteRecord::from_json("{\"labels\":[],\"labels\":[]}");
  EXPECT_NE(dup.error().message().find("labels"), std::string::npos);
}

TEST(WriteRecords, LabelIdsAsTheRecordReaderReadsThem) {
  using Ids = std::optional<std::vector<std::uint32_t>>;
  // Keeps a record without labels apart from a text that is no record: the first is an empty
  // vector, the second nullopt.
  auto some = [](std::vector<std::uint32_t> ids) { return Ids(std::move(ids)); };
  struct Case {
    const char* json;
    Ids expected;
  };
  // The property value ]} in the third row holds the same characters that close a record, so the
  // labels must not be looked for inside strings.
  const Case cases[] = {
      {"{\"properties\":{},\"schema_version\":3,\"labels\":[0,2]}", some({0, 2})},
      {"{\"properties\":{},\"schema_version\":3,\"labels\":[]}", some({})},
      {"{\"properties\":{\"x\":\"]}\"},\"schema_version\":1,\"labels\":[4294967295]}", some({4294967295u})},
      // Other layouts are read whole.
      {" {\"labels\":[1],\"extra\":{\"deep\":[1,{}]},\"schema_version\":2} ", some({1})},
      {"[{},4,[7,7]]", some({7, 7})},
      {"{\"properties\":{},\"labels\":[5] }", some({5})},
      // Not records: a number past u32, a leading zero, a stray comma, a cut text.
      {"{\"properties\":{},\"schema_version\":3,\"labels\":[4294967296]}", std::nullopt},
      {"{\"properties\":{},\"schema_version\":3,\"labels\":[01]}", std::nullopt},
      {"{\"properties\":{},\"schema_version\":3,\"labels\":[1,]}", std::nullopt},
      {"{\"properties\":", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(node_record_label_ids(c.json), c.expected) << c.json;
  // A property may itself be called labels. Its 9 must not be taken for a label id; the record's
  // own 4, 0, 4 are expected.
  NodeWriteRecord written{{{"labels", PV::list({PV::i64(9)})}}, 1, {4, 0, 4}};
  EXPECT_EQ(node_record_label_ids(written.to_json()->view()), some({4, 0, 4}));
}

TEST(WriteRecords, RefusesWhatCouldNotBeReadBack) {
  // Written out, each of these would give text that reading refuses. A non-finite float in a
  // vector or as a scale becomes null, which is no number there. 63 lists take 126 levels, and the
  // record and its map add two, making 128 against a budget of 127. Writing therefore has to fail
  // with a Json error, so that no record is stored that cannot be loaded.
  const PropertyMap unreadable[] = {
      {{"v", PV::vec({1.0f, NAN})}},
      {{"v", PV::list({PV::vec({INFINITY})})}},
      {{"q", PV::vec_i8({1}, INFINITY)}},
      {{"deep", nested_lists(63)}},
  };
  for (const auto& props : unreadable) {
    auto bytes = NodeWriteRecord{props, 0, {}}.to_json();
    ASSERT_FALSE(bytes.has_value()) << props.begin()->second.debug();
    EXPECT_TRUE(bytes.error().is<StorageError::Json>());
  }
  // The deepest value that still reads back is accepted: record, map, then 62 lists.
  NodeWriteRecord deepest{{{"deep", nested_lists(62)}}, 0, {}};
  auto bytes = deepest.to_json();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(NodeWriteRecord::from_json(bytes->view()), deepest);
  // A non-finite F64 is the documented loss: stored as null, read as Null.
  auto lossy = NodeWriteRecord{{{"f", PV::f64(NAN)}}, 0, {}}.to_json();
  ASSERT_TRUE(lossy.has_value());
  EXPECT_TRUE(NodeWriteRecord::from_json(lossy->view())->properties_.at("f").is_null());
}

TEST(PropertyValue, DebugText) {
  EXPECT_EQ(PV::i64(-5).debug(), "I64(-5)");
  EXPECT_EQ(PV::f64(1.5).debug(), "F64(1.5)");
  // The debug text spells out infinity, where JSON would write null.
  EXPECT_EQ(PV::f64(-INFINITY).debug(), "F64(-inf)");
  EXPECT_EQ(PV::bytes({1, 2}).debug(), "Bytes([1, 2])");
  EXPECT_EQ(PV::vec({0.5f, 1.0f}).debug(), "Vec([0.5, 1.0])");
  EXPECT_EQ(PV::vec_i8({1, -2}, 0.5f).debug(), "VecI8 { codes: [1, -2], scale: 0.5 }");
  EXPECT_EQ(PV::date(42).debug(), "Date(42)");
  EXPECT_EQ(PV::list({PV::i64(1), PV::null()}).debug(), "List([I64(1), Null])");
  EXPECT_EQ(PV::map({{"a", PV::str("x")}}).debug(), "Map({\"a\": Str(\"x\")})");
  // The spread-out form indents by four spaces a level and puts a comma after the last item too.
  EXPECT_EQ(PV::list({PV::i64(1)}).debug(true), "List(\n    [\n        I64(\n            1,\n        ),\n    ],\n)");
}

}  // namespace
}  // namespace korvel::core
