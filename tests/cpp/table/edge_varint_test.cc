/*
 * Tests the LEB128 coding of u64 values: lengths and round trips where a 7-bit group fills up,
 * then the limits of the tenth byte and input that ends early.
 */
#include <gtest/gtest.h>

#include "korvel/table/varint.h"

namespace korvel::table {
namespace {

TEST(Varint, RoundTripsAtGroupBoundaries) {
  const std::uint64_t values[] = {0, 1, 127, 128, 16383, 16384, (1ull << 56) - 1, 1ull << 63, UINT64_MAX};
  for (std::uint64_t v : values) {
    // 0xAA has its continuation bit set, so a decoder that ignored the offset would run it into
    // the value.
    std::vector<std::uint8_t> buf = {0xAA};  // decoding starts at an offset
    append_varint_u64(buf, v);
    ASSERT_EQ(buf.size() - 1, varint_len(v)) << v;
    auto r = read_varint_u64(buf, 1);
    ASSERT_TRUE(r.has_value()) << v;
    EXPECT_EQ(r->value, v);
    EXPECT_EQ(r->length, varint_len(v));
  }
  EXPECT_EQ(varint_len(UINT64_MAX), 10u);
}

TEST(Varint, TenthByteAndTruncation) {
  // Nine bytes carry 63 bits, leaving one for the tenth: 0x02 would be bit 64, and 0x81 asks for
  // an eleventh byte. A padded 0x00 is accepted.
  const std::vector<std::uint8_t> nine_continuations(9, 0xFF);
  struct Case {
    std::uint8_t last;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {0x01, nullptr},
      {0x00, nullptr},
      {0x02, "invariant violation: varint overflows u64: top byte sets bits beyond bit 63"},
      {0x81, "invariant violation: varint overflows u64"},
  };
  for (const Case& c : cases) {
    auto buf = nine_continuations;
    buf.push_back(c.last);
    auto r = read_varint_u64(buf, 0);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->length, 10u);
      EXPECT_EQ(r->value >> 63, c.last);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  for (std::vector<std::uint8_t> buf : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x80, 0x80}}) {
    auto r = read_varint_u64(buf, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invariant violation: varint truncated: read past end of buffer");
  }
  // A start beyond the end is an error too.
  EXPECT_FALSE(read_varint_u64(std::vector<std::uint8_t>{0x01}, 5).has_value());
}

}  // namespace
}  // namespace korvel::table
