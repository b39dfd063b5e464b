/*
 * Checks the Base64 encoder and decoder against fixed texts and against each other. One test
 * encodes known inputs, compares the text and decodes it back. The other feeds texts that stray
 * from the one accepted spelling and expects a fault kind and a byte position for each, plus the
 * wording of describe() for two of them.
 */
#include "korvel/base/base64.h"

#include <gtest/gtest.h>

namespace korvel::base {
namespace {

// The span borrows the characters of s, so they must outlive it, as the string literals used here
// do.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, RoundTripsTheRfcVectorsAndEveryByteValue) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  // 16-byte keys of all-zero and all-0xff bytes: 22 symbols and two '='; '+' and '/' both used.
  const std::vector<std::uint8_t> zeros(16, 0x00), ones(16, 0xff);
  // 16 bytes are 128 bits: 21 symbols carry 126 of them and the 22nd the last two, above four zero
  // bits. For 0xff bytes that last symbol is 110000, or 48, which is 'w'.
  EXPECT_EQ(base64_encode(zeros), "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(base64_encode(ones), "/////////////////////w==");
  // 256 bytes are 85 groups of three and one byte over, so this round trip also passes through a
  // padded final group.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  struct Case {
    std::string_view text;
    Base64Fault fault;
    std::size_t position;
  };
  // Length is judged before symbols: the nine bytes ending in a newline give kLength, and its
  // position is the text's length. For kTrailingBits the position is the last symbol: 'h' is 33,
  // or 100001, and its low four bits must be zero before "==".
  const Case cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", Base64Fault::kLength, 22},  // padding left off
      {"Zg=", Base64Fault::kLength, 3},
      {"Zm9v-g==", Base64Fault::kSymbol, 4},  // URL-safe alphabet
      {"Zm9v_g==", Base64Fault::kSymbol, 4},
      {"Zm9 Yg==", Base64Fault::kSymbol, 3},  // white space inside
      {"Zm9vYg==\n", Base64Fault::kLength, 9},
      {"Zm9vYg=\n", Base64Fault::kPadding, 6},
      {"Zm9\xc3YmFy", Base64Fault::kSymbol, 3},
      {"Zg==Zm8=", Base64Fault::kPadding, 2},  // padding inside the text
      {"Z===", Base64Fault::kPadding, 1},
      {"====", Base64Fault::kPadding, 0},
      {"Zm=v", Base64Fault::kPadding, 2},
      {"Zh==", Base64Fault::kTrailingBits, 1},  // 'h' leaves bits that hold no data
      {"Zm9=", Base64Fault::kTrailingBits, 2},
      {"AAAAAAAAAAAAAAAAAAAAAB==", Base64Fault::kTrailingBits, 21},
  };
  for (const Case& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().fault, c.fault) << c.text << ": " << decoded.error().describe();
    EXPECT_EQ(decoded.error().position, c.position) << c.text << ": " << decoded.error().describe();
  }
  EXPECT_EQ(base64_decode("Zh==").error().describe(), "non-zero unused bits in the last symbol 'h' at byte 1");
  EXPECT_EQ(base64_decode("Zm9 Yg==").error().describe(), "invalid symbol byte 0x20 at byte 3");
}

}  // namespace
}  // namespace korvel::base
