/*
 * Checks parsing, printing, version 7 generation and ordering of 16-byte ids. The parse tests feed
 * accepted and refused texts and look at the resulting id or the reported fault. The version 7
 * tests first pin the layout with fixed inputs, then draw real ids and read the time back out of
 * them. The ordering test takes a plain byte comparison as its reference.
 */
#include "korvel/base/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace korvel::base {
namespace {

constexpr std::string_view kCanonical = "0192f4a8-7c3e-7b21-9d4f-00aa55ff10e9";

TEST(Uuid, AllFourShapesParseToTheSameIdAndPrintCanonically) {
  // The shapes are 32, 36, 38 and 45 bytes long, and hex digits may be in either case.
  const std::string_view shapes[] = {
      "0192f4a87c3e7b219d4f00aa55ff10e9",
      "0192F4A8-7C3E-7B21-9D4F-00AA55FF10E9",
      "{0192f4a8-7c3e-7b21-9d4f-00aa55ff10e9}",
      "urn:uuid:0192f4a8-7C3E-7b21-9d4f-00aa55ff10e9",
  };
  for (std::string_view text : shapes) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().describe();
    EXPECT_EQ(id->to_string(), kCanonical) << text;
    EXPECT_EQ(id->bytes[0], 0x01);
    EXPECT_EQ(id->bytes[15], 0xe9);
  }
}

TEST(Uuid, RefusedTextsNameTheFault) {
  struct Case {
    std::string_view text;
    UuidParseFault fault;
    std::size_t position;
    std::string_view description;
  };
  // Positions count from the start of the whole text, wrapper included: the hyphen at 23 moves to
  // 24 behind a brace, and the one at 8 moves to 17 behind the nine bytes of urn:uuid:. A leading
  // space makes 33 bytes and so gives kLength, not a bad digit. The prefix must be lower case
  // although the hex digits need not be.
  const Case cases[] = {
      {"", UuidParseFault::kLength, 0, "invalid length: expected 32, 36, 38 or 45 bytes, found 0"},
      {" 0192f4a87c3e7b219d4f00aa55ff10e9", UuidParseFault::kLength, 0, "found 33"},
      {"0192f4a87c3e7b219d4f00aa55ff10g9", UuidParseFault::kDigit, 30, "at byte 30, found 'g'"},
      // hyphen moved one place to the right
      {"0192f4a87-c3e-7b21-9d4f-00aa55ff10e9", UuidParseFault::kHyphen, 8, "expected '-' at byte 8, found '7'"},
      {"0192f4a8-7c3e-7b21-9d4f-00aa55ff10-9", UuidParseFault::kDigit, 34, "found '-'"},
      // lengths count bytes: a two-byte character makes 36 bytes of 35 characters
      {"0192f4a8-7c3e-7b21-9d4f-00aa55ff10\xc3\xa9", UuidParseFault::kDigit, 34, "found byte 0xc3"},
      {"0192f4a8-7c3e-7b21-9d4f-00aa55ff10e\xff", UuidParseFault::kDigit, 35, "found byte 0xff"},
      {"(0192f4a8-7c3e-7b21-9d4f-00aa55ff10e9}", UuidParseFault::kBrace, 0, "expected '{' at byte 0"},
      {"{0192f4a8-7c3e-7b21-9d4f-00aa55ff10e9)", UuidParseFault::kBrace, 37, "expected '}' at byte 37"},
      {"{0192f4a8-7c3e-7b21-9d4f+00aa55ff10e9}", UuidParseFault::kHyphen, 24, "at byte 24"},
      {"URN:UUID:0192f4a8-7c3e-7b21-9d4f-00aa55ff10e9", UuidParseFault::kUrnPrefix, 0, "urn:uuid:"},
      {"urn:uuid:0192f4a8_7c3e-7b21-9d4f-00aa55ff10e9", UuidParseFault::kHyphen, 17, "at byte 17"},
  };
  for (const Case& c : cases) {
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().fault, c.fault) << c.text;
    if (c.fault != UuidParseFault::kLength && c.fault != UuidParseFault::kUrnPrefix) {
      EXPECT_EQ(id.error().position, c.position) << c.text;
    }
    EXPECT_NE(id.error().describe().find(c.description), std::string::npos) << id.error().describe();
  }
}

TEST(Uuid, V7LayoutPutsTimeFirstAndSetsVersionAndVariant) {
  // All-ones input shows which bits are overwritten: the top four of byte 6 become 7 and the top
  // two of byte 8 become binary 10, turning ff into 7f and bf. The other 74 random bits pass
  // through.
  const std::array<std::uint8_t, 10> random{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const Uuid id = Uuid::v7_from_parts(0x0123456789abULL, random);
  EXPECT_EQ(id.to_string(), "01234567-89ab-7fff-bfff-ffffffffffff");
  const std::array<std::uint8_t, 10> zeros{};
  EXPECT_EQ(Uuid::v7_from_parts(0, zeros).to_string(), "00000000-0000-7000-8000-000000000000");
}

TEST(Uuid, FreshV7IdsAreDistinctTimeOrderedAndRoundTrip) {
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::set<Uuid> seen;
  Uuid previous;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::new_v7();
    EXPECT_EQ(id.version(), 7u);
    EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);
    std::uint64_t millis = 0;
    // Rebuilds the 48-bit millisecond count, whose highest byte comes first.
    for (int b = 0; b < 6; ++b) millis = millis << 8 | id.bytes[b];
    EXPECT_GE(millis, before);
    // Ordering holds across milliseconds; within one millisecond the random bits decide.
    if (i > 0) {
      EXPECT_GE(std::memcmp(id.bytes.data(), previous.bytes.data(), 6), 0);
    }
    EXPECT_EQ(Uuid::parse(id.to_string()), id);
    seen.insert(id);
    previous = id;
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, OrdersByUnsignedBytes) {
  const Uuid low = *Uuid::parse("7fffffff-ffff-ffff-ffff-ffffffffffff");
  const Uuid high = *Uuid::parse("80000000-0000-0000-0000-000000000000");
  // Signed bytes would reverse this, as 0x80 would then count as -128.
  EXPECT_LT(low, high);
  // Against a byte-by-byte comparison, with ids that differ in one byte (either half, across the
  // sign bit) or in many.
  std::mt19937_64 rng(31);
  std::vector<Uuid> ids;
  for (int i = 0; i < 64; ++i) {
    Uuid id;
    // About a quarter of the bytes are drawn from 0x7f to 0x81, the values around the sign bit.
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0x7f + rng() % 3 : rng());
    ids.push_back(id);
    Uuid near = id;
    // One flipped bit leaves near different from id in a single byte.
    near.bytes[rng() % 16] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    ids.push_back(near);
  }
  for (const Uuid& a : ids)
    for (const Uuid& b : ids) {
      const int bytewise = std::memcmp(a.bytes.data(), b.bytes.data(), 16);
      // memcmp promises just a sign, so comparing it with 0 gives an ordering that can be matched
      // against that of the ids. Pairs of an id with itself cover equality.
      ASSERT_EQ(a <=> b, bytewise <=> 0) << a.to_string() << " " << b.to_string();
    }
}

}  // namespace
}  // namespace korvel::base
