/*
 * Checks UTF-8 validation over whole texts and decoding one character at a time, with byte
 * sequences at the edges of what the encoding allows.
 */
#include "korvel/base/utf8.h"

#include <gtest/gtest.h>

namespace korvel::base {
namespace {

TEST(Utf8, AcceptsWellFormedTextAndRefusesEveryIllFormedSequence) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true},                       // U+10FFFF
      {"\x80", false},                                  // lone continuation byte
      {"\xc3", false},                                  // truncated
      {"\xe2\x82", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},
      {"a\xc3(b", false},
  };
  // PrintToString escapes the bytes, so a failing ill-formed case stays readable.
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(Utf8, DecodeAdvancesOnlyOnSuccess) {
  const std::string_view text = "\xe2\x82\xac\xff";
  std::size_t pos = 0;
  EXPECT_EQ(decode_utf8(text, pos), U'\u20ac');
  EXPECT_EQ(pos, 3u);
  // 0xff cannot start a sequence, so decoding gives nullopt and leaves pos at 3, just past the
  // three bytes of the euro sign.
  EXPECT_EQ(decode_utf8(text, pos), std::nullopt);
  EXPECT_EQ(pos, 3u);
}

}  // namespace
}  // namespace korvel::base
