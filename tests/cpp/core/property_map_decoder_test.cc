// The single-pass map decoder against the general reader: same maps, same errors, whatever the text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "korvel/core/property_json.h"
#include "korvel/core/property_map_decoder.h"

namespace korvel::core {
namespace {

using PV = PropertyValue;

std::string text_of(const PropertyMap& m) {
  std::string out;
  property_map_to_json(m, out);
  return out;
}

// Both readers give the same answer for `text`: equal maps written identically (so -0.0 and 0.0,
// or 1 and 1.0, cannot pass for each other), or the same error with the same display text. A
// text the single pass accepts is one the general reader accepts, with the same map.
void expect_same(std::string_view text, const PropertyNameFilter& keep = {}) {
  auto fast = decode_property_map_text(text, keep);
  auto general = property_map_from_json_text(text);
  // The general reader takes no filter, so names that are not admitted are dropped afterwards. An
  // empty filter keeps every name.
  if (general && keep) std::erase_if(*general, [&](const auto& e) { return !keep(e.first); });
  // The single pass may decline a text without giving an error, so it is compared only when it
  // returns a map. The answer of decode_property_map_text is compared for every text further down.
  if (auto single = read_property_map_single_pass(text, keep)) {
    ASSERT_TRUE(general.has_value()) << text << "\n general: " << general.error().display();
    EXPECT_EQ(text_of(*single), text_of(*general)) << text;
  }
  struct IntoMap : PropertySlots {
    PropertyMap map;
    PropertyValue& next(std::string_view name) override {
      // A repeated name gets the slot it had before. Setting it back to null clears the earlier
      // value, so the last one wins here as in the general reader.
      PropertyValue& v = map[std::string(name)];
      v = PV::null();
      return v;
    }
  } slots;
  // This form has no filter argument, so it runs only when every name is kept, and slots.map is
  // looked at only after a success.
  if (!keep && read_property_map_single_pass_into(text, slots)) {
    ASSERT_TRUE(general.has_value()) << text << "\n general: " << general.error().display();
    EXPECT_EQ(text_of(slots.map), text_of(*general)) << text;
  }
  // Ends the check here on disagreement, because the branches below read a value or an error from
  // both results.
  ASSERT_EQ(fast.has_value(), general.has_value())
      << text << "\n fast: " << (fast ? text_of(*fast) : fast.error().display())
      << "\n general: " << (general ? text_of(*general) : general.error().display());
  if (general) {
    EXPECT_EQ(*fast, *general) << text;
    EXPECT_EQ(text_of(*fast), text_of(*general)) << text;
  } else {
    EXPECT_EQ(fast.error(), general.error()) << text;
    EXPECT_EQ(fast.error().display(), general.error().display()) << text;
  }
}

// Draws maps, strings and damage from one seeded generator, so a failing case comes back on the
// next run with the same build. All draws share that generator: adding or moving one changes every
// case after it.
class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  PropertyMap map(int depth) {
    PropertyMap m;
    // At most six entries at the top and three in nested maps, which keeps the texts small. A name
    // drawn twice replaces its earlier value, so the map can hold fewer than n entries.
    const int n = pick(0, depth == 0 ? 6 : 3);
    for (int i = 0; i < n; ++i) m.insert_or_assign(text(), value(depth));
    return m;
  }

  std::string text() {
    // Covers characters that JSON must escape, other control bytes, UTF-8 sequences of two, three
    // and four bytes, and a tag name used as ordinary text. Whole pieces are joined, so the result
    // is valid UTF-8; broken bytes come from mutate.
    static const char* const kPieces[] = {"a", "Z", "name", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t",
                                          "\x01", "\x1f", " ", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                          "$map", "\x7f", "0"};
    std::string s;
    const int n = pick(0, 4);
    for (int i = 0; i < n; ++i) s += kPieces[pick(0, std::size(kPieces) - 1)];
    return s;
  }

  PV value(int depth) {
    // Kinds 11 to 13 are the ones that nest, and they can be drawn only below depth 3. This ends
    // the recursion: a value at depth 3 is a leaf.
    const int kind = pick(0, depth < 3 ? 13 : 10);
    switch (kind) {
      case 0: return PV::null();
      case 1: return PV::boolean(pick(0, 1) == 1);
      case 2: {
        // Besides zero and the limits of the type, these sit on both sides of the step from 18 to
        // 19 digits. Half of the draws use random bits instead.
        static const std::int64_t kInts[] = {0, 1, -1, 42, std::numeric_limits<std::int64_t>::max(),
                                             std::numeric_limits<std::int64_t>::min(), 999999999999999999LL,
                                             1000000000000000000LL, -1000000000000000000LL};
        return pick(0, 1) ? PV::i64(kInts[pick(0, std::size(kInts) - 1)]) : PV::i64(static_cast<std::int64_t>(rng_()));
      }
      case 3: {
        static const double kFloats[] = {1.0, -0.0, 0.0, 0.1, -2.5, 1e300, 1e-300, 5e-324, 1.7976931348623157e308,
                                         123456789012345678.0, 1e21, 3.0e-7};
        if (pick(0, 1)) return PV::f64(kFloats[pick(0, std::size(kFloats) - 1)]);
        double d;
        // Random bits reach the whole range of exponents, which a uniform draw between two bounds
        // would hardly do. NaN and the infinities would be written as null, so 2.0 takes their
        // place and the case stays a number.
        const std::uint64_t bits = rng_();
        std::memcpy(&d, &bits, sizeof d);
        return PV::f64(std::isfinite(d) ? d : 2.0);
      }
      case 4:
      case 5: return PV::str(text());
      case 6: {
        ByteString b;
        for (int i = pick(0, 4); i > 0; --i) b.push_back(static_cast<std::uint8_t>(pick(0, 255)));
        return PV::bytes(std::move(b));
      }
      case 7: {
        FloatVector v;
        // Sevenths mostly have no exact binary form, so the text needs all the digits of a float.
        // The values stay finite, because a null inside a vector would be refused on reading.
        for (int i = pick(0, 5); i > 0; --i) v.push_back(static_cast<float>(pick(-1000, 1000)) / 7.0f);
        if (pick(0, 3) == 0) v.push_back(std::numeric_limits<float>::max());
        return PV::vec(std::move(v));
      }
      case 8: {
        std::vector<std::int8_t> codes;
        for (int i = pick(0, 4); i > 0; --i) codes.push_back(static_cast<std::int8_t>(pick(-128, 127)));
        return PV::vec_i8(std::move(codes), static_cast<float>(pick(0, 100)) / 3.0f);
      }
      case 9: return PV::date(static_cast<std::int32_t>(rng_()));
      case 10: return PV::datetime(static_cast<std::int64_t>(rng_()));
      case 11:
      case 12: {
        PropertyList l;
        for (int i = pick(0, 3); i > 0; --i) l.push_back(value(depth + 1));
        return PV::list(std::move(l));
      }
      default: return PV::map(map(depth + 1));
    }
  }

  // The text with one random change: a byte replaced, inserted or removed, or the end cut off.
  std::string mutate(std::string text) {
    // JSON punctuation, number characters, the letters of true, false and null, and bytes that are
    // not allowed in a string or break UTF-8. One change thus tends to land close to valid JSON
    // instead of turning it into noise.
    static const char kBytes[] = "{}[]\":,0123456789-+.eEntrufals\\u$ \t\x01\x80\xc3\xed\xa0\xff";
    // Points at an existing byte, or is 0 for an empty text. Replacing and erasing are skipped
    // when the text is empty; inserting at 0 and cutting to length 0 work there as well.
    const std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
    // The - 2 leaves out the terminating zero and allows for the upper bound being inclusive.
    const char byte = kBytes[pick(0, sizeof kBytes - 2)];
    switch (pick(0, 3)) {
      case 0:
        if (!text.empty()) text[at] = byte;
        break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      case 2:
        if (!text.empty()) text.erase(at, 1);
        break;
      default: text.resize(at); break;
    }
    return text;
  }

  // Both bounds are included, hence the - 1 wherever a table is indexed.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  int pick(int lo, std::size_t hi) { return pick(lo, static_cast<int>(hi)); }

 private:
  std::mt19937_64 rng_;
};

TEST(PropertyMapDecoder, AgreesWithTheGeneralReaderOnWrittenMaps) {
  RandomValues random(20261215);
  for (int i = 0; i < 3000; ++i) {
    const PropertyMap m = random.map(0);
    const std::string text = text_of(m);
    // Everything the writer produces takes the single pass.
    auto decoded = read_property_map_single_pass(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    // Compares text and not maps, so a value that came back as an equal but differently written
    // number would be noticed.
    EXPECT_EQ(text_of(*decoded), text);
    expect_same(text);
  }
}

TEST(PropertyMapDecoder, AgreesWithTheGeneralReaderOnDamagedText) {
  RandomValues random(7);
  for (int i = 0; i < 20000; ++i) {
    // Damage does not always make a text invalid: replacing one digit by another gives a different
    // valid map. expect_same therefore has to handle both outcomes.
    std::string text = text_of(random.map(0));
    for (int changes = random.pick(1, 3); changes > 0; --changes) text = random.mutate(std::move(text));
    expect_same(text);
    // Stops at the first disagreement, so that one fault does not fill the log with thousands of
    // cases.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(PropertyMapDecoder, KeepsOnlyAdmittedNamesButChecksTheOthers) {
  RandomValues random(99);
  // Random names have zero to four pieces, so this filter admits some and drops others, the empty
  // name being admitted.
  const PropertyNameFilter keep_short = [](std::string_view name) { return name.size() <= 1; };
  const PropertyNameFilter keep_none = [](std::string_view) { return false; };
  for (int i = 0; i < 2000; ++i) {
    std::string text = text_of(random.map(0));
    expect_same(text, keep_short);
    // mutate works on its own copy, so each call damages the intact text afresh.
    expect_same(random.mutate(text), keep_short);
    // With no name kept, a good text gives an empty map, but a bad one must still give the general
    // reader's error.
    expect_same(random.mutate(text), keep_none);
  }
  // A malformed value under a name that is not kept still fails the whole text.
  for (const char* text : {R"({"a":1,"b":{"$date":"x"}})", R"({"a":1,"b":"\x"})", R"({"a":1,"b":[1,true]})"})
    EXPECT_FALSE(decode_property_map_text(text, [](std::string_view name) { return name == "a"; })) << text;
}

TEST(PropertyMapDecoder, EdgeTextsAgree) {
  // Grouped around the places where a quick decoder can stray: blanks, number grammar, doubles
  // near overflow and underflow, the 64-bit integer limits, lone surrogates, overlong or
  // out-of-range UTF-8, raw control bytes in strings, tag ranges and repeated keys. 1e308 still
  // fits a double, while 9e308 does not.
  const char* const texts[] = {
      "", " ", "{}", " {\"a\":1} \r\n\t", "{ \"a\" : [ 1 , 2 ] , \"b\" : { \"$date\" : 3 } }", "{\"a\":1}x",
      "{\"a\":1,}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":+1}", "{\"a\":-}", "{\"a\":1e}", "{\"a\":NaN}",
      "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":-0}", "{\"a\":-0.0}", "{\"a\":1.0}", "{\"a\":1E2}", "{\"a\":1e+300}",
      "{\"a\":1e308}", "{\"a\":9e308}", "{\"a\":1.5e-308}", "{\"a\":1e309}", "{\"a\":1e400}", "{\"a\":1e-400}", "{\"a\":-1e-400}", "{\"a\":1e0001}",
      "{\"a\":18446744073709551615}", "{\"a\":18446744073709551616}", "{\"a\":9223372036854775808}",
      "{\"a\":-9223372036854775808}", "{\"a\":-9223372036854775809}", "{\"a\":123456789012345678}",
      "{\"a\":1234567890123456789}", "{\"a\":\"\\u0000\"}", "{\"a\":\"\\u00e9\\u4e2D\"}", "{\"a\":\"\\ud83d\\ude00\"}",
      "{\"a\":\"\\ud83d\"}", "{\"a\":\"\\udc00\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"\xc3\"}", "{\"a\":\"\xc0\x80\"}",
      "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xf4\x90\x80\x80\"}", "{\"a\":\"\xf0\x9f\x98\x80\"}", "{\"\xe4\xb8\xad\":1}",
      "{\"a\":\"tab\there\"}", "{\"a\\n\":1}", "{\"a\":[]}", "{\"a\":[1,null]}", "{\"a\":[1e39,-1e39,3.4028235e38]}",
      "{\"a\":{}}", "{\"a\":{\"$date\":2147483647}}", "{\"a\":{\"$date\":2147483648}}", "{\"a\":{\"$date\":-0}}",
      "{\"a\":{\"$date\":1.0}}", "{\"a\":{\"$datetime\":-9223372036854775808}}", "{\"a\":{\"$bytes\":[0,255]}}",
      "{\"a\":{\"$bytes\":[256]}}", "{\"a\":{\"$bytes\":[-1]}}", "{\"a\":{\"$i8vec\":[0.5,[127,-128]]}}",
      "{\"a\":{\"$i8vec\":[0.5,[128]]}}", "{\"a\":{\"$i8vec\":[0.5]}}", "{\"a\":{\"$i8vec\":[0.5,[1],2]}}",
      "{\"a\":{\"$list\":[1,\"x\",{\"$map\":{\"k\":[2.5]}}]}}", "{\"a\":{\"$map\":{\"k\":1,\"k\":2}}}",
      "{\"a\":{\"$x\":1}}", "{\"a\":{\"$date\":1,\"$date\":2}}", "{\"a\":{\"\\u0024date\":5}}", "[]", "1", "null",
      "{\"a\":1}\0", "{\"a\":\"x\0y\"}", "{\"a\":tru}", "{\"a\":nul}",
  };
  for (const char* text : texts) expect_same(text);
  // As plain C strings, the texts with a zero byte end at that byte. They are repeated here with
  // explicit lengths, 11 and 8, which count it, so the readers see what follows.
  expect_same(std::string_view("{\"a\":\"x\0y\"}", 11));
  expect_same(std::string_view("{\"a\":1}\0", 8));
}

TEST(PropertyMapDecoder, NumbersConvertToTheSameDoublesAndFloats) {
  std::mt19937_64 rng(3);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 20000; ++i) {
    // Decimals of 1 to 20 digits with the point anywhere and exponents around the exact range.
    std::string digits = std::to_string(rng() % 10'000'000'000'000'000'000ULL);
    digits.resize(static_cast<std::size_t>(pick(1, static_cast<int>(digits.size()))));
    std::string number = pick(0, 1) ? "-" : "";
    const int point = pick(0, static_cast<int>(digits.size()));
    // The parts are joined so that the result is a valid JSON number. With digits 1234, point 0
    // gives 0.1234 and point 2 gives 12.34. Point 4 gives 1234 or 1234.0, so both the integer and
    // the float reading are met.
    number += point == 0 ? "0" : digits.substr(0, static_cast<std::size_t>(point));
    if (point < static_cast<int>(digits.size()) || pick(0, 1)) {
      const std::string rest = digits.substr(static_cast<std::size_t>(point));
      number += "." + (rest.empty() ? "0" : rest);
    }
    // One number in three gets an exponent, written with either letter.
    if (pick(0, 2) == 0) number += (pick(0, 1) ? "e" : "E") + std::to_string(pick(-40, 40));
    // The same digits take two conversions: alone they become I64 or F64, in an array they become
    // a float, which rounds differently.
    expect_same("{\"a\":" + number + "}");
    expect_same("{\"a\":[" + number + "]}");
    // Floats as the writer gives them, single and in vectors.
    double d;
    const std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) expect_same(text_of(PropertyMap{{"d", PV::f64(d)}, {"f", PV::vec({static_cast<float>(d)})}}));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(PropertyMapDecoder, DeepNestingAgrees) {
  // Each list adds two levels to the one of the outer object. Depth 60 nests 121 levels and fits
  // the general reader's 127, while 126 nests 253 and does not, so agreement is checked on both
  // sides of the limit.
  for (int depth : {1, 6, 7, 8, 15, 16, 17, 60, 126, 127, 128, 200}) {
    std::string text = "{\"a\":";
    for (int i = 0; i < depth; ++i) text += "{\"$list\":[";
    text += "1";
    for (int i = 0; i < depth; ++i) text += "]}";
    text += "}";
    expect_same(text);
  }
}

}  // namespace
}  // namespace korvel::core
