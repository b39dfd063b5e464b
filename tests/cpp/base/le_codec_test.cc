/*
 * Writes values of several widths and reads them back in the same order, then checks that reads
 * beyond the end of a short buffer fail and leave the reader where it was.
 */
#include "korvel/base/le_codec.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvel::base {
namespace {

TEST(LeCodec, RoundTripsEveryWidth) {
  LeWriter w;
  w.u8(0xab);
  w.u16(0x1234);
  w.u32(0xdeadbeef);
  w.u64(0x0102030405060708ULL);
  w.i64(-2);
  w.f64(1.5);
  // Byte 0 is the u8, so the u16 0x1234 starts at byte 1.
  EXPECT_EQ(w.buffer()[1], 0x34);  // little-endian: low byte first
  LeReader r(w.buffer());
  EXPECT_EQ(*r.u8(), 0xab);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.u32(), 0xdeadbeefu);
  EXPECT_EQ(*r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(*r.i64(), -2);
  EXPECT_EQ(*r.f64(), 1.5);
  EXPECT_TRUE(r.at_end());
}

TEST(LeCodec, TruncatedInputFailsWithoutReadingPastTheEnd) {
  const std::vector<std::uint8_t> in{1, 2, 3};
  struct Case {
    const char* what;
    std::function<bool(LeReader&)> read;
    std::size_t wanted;
  };
  const Case cases[] = {
      {"u32", [](LeReader& r) { return r.u32().has_value(); }, 4},
      {"u64", [](LeReader& r) { return r.u64().has_value(); }, 8},
      {"bytes", [](LeReader& r) { return r.bytes(4).has_value(); }, 4},
      {"skip", [](LeReader& r) { return r.skip(5).has_value(); }, 5},
  };
  for (const auto& c : cases) {
    // A fresh reader for each case, so that position 0 afterwards speaks for this read alone.
    LeReader r(in);
    EXPECT_FALSE(c.read(r)) << c.what;
    EXPECT_EQ(r.position(), 0u) << c.what;  // a failed read consumes nothing
  }
  LeReader r(in);
  ASSERT_TRUE(r.u16().has_value());
  auto e = r.u16();
  ASSERT_FALSE(e.has_value());
  // The first u16 took two of the three bytes, so the second starts at 2, wants 2 and finds 1
  // left.
  EXPECT_EQ(e.error(), (Truncated{2, 2, 1}));
}

}  // namespace
}  // namespace korvel::base
