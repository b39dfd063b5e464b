#include "korvel/base/hash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace korvel::base {
namespace {

TEST(Xxh3, EmptyInputAndSpanViewAgreement) {
  EXPECT_EQ(xxh3_64(std::string_view{}), 0x2D06800538D394C2ULL);
  const std::string_view text = "korvel";
  EXPECT_EQ(xxh3_64(text), xxh3_64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_NE(xxh3_64(text), xxh3_64(std::string_view("korveL")));
}

TEST(Crc32, MatchesTheZlibCheckValueAndContinues) {
  EXPECT_EQ(crc32(std::string_view{}), 0u);
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);
  // One CRC over a concatenation equals continuing from the first part's CRC.
  EXPECT_EQ(crc32(std::string_view("56789"), crc32(std::string_view("1234"))), 0xCBF43926u);
  // An empty piece (whose data pointer may be null) keeps the running value.
  EXPECT_EQ(crc32(std::span<const std::uint8_t>{}, 0xCBF43926u), 0xCBF43926u);
}

TEST(Crc32, EveryLengthAndAlignmentAgreesWithZlib) {
  // The folding path takes whole 16-byte blocks from 64 bytes on and zlib the rest, so lengths
  // around those bounds, odd starts and long inputs, each from several running values.
  std::vector<std::uint8_t> bytes(70000);
  std::uint32_t seed = 12345;
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  const auto reference = [](std::span<const std::uint8_t> in, std::uint32_t crc) {
    return static_cast<std::uint32_t>(::crc32_z(crc, in.data(), in.size()));
  };
  for (const std::uint32_t start : {0u, 1u, 0xffffffffu, 0xcbf43926u})
    for (std::size_t offset = 0; offset < 4; ++offset) {
      for (std::size_t len = 1; len <= 600; ++len) {
        const auto piece = std::span(bytes).subspan(offset, len);
        ASSERT_EQ(crc32(piece, start), reference(piece, start)) << len << " from " << offset;
      }
      for (const std::size_t len : {4095u, 4096u, 65536u, 69990u}) {
        const auto piece = std::span(bytes).subspan(offset, len);
        ASSERT_EQ(crc32(piece, start), reference(piece, start)) << len << " from " << offset;
      }
    }
}

}  // namespace
}  // namespace korvel::base
