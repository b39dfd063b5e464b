#include "korvel/base/hash.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvel::base
