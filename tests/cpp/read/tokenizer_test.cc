#include "korvel/read/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::read {
namespace {

using Tokens = std::vector<std::string>;

struct Case {
  const char* text;
  Tokens tokens;
};

class TokenizeCases : public ::testing::TestWithParam<Case> {};

TEST_P(TokenizeCases, GivesTheTermsInOrder) {
  EXPECT_EQ(tokenize(GetParam().text), GetParam().tokens) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, TokenizeCases,
    ::testing::Values(Case{"Hello, World! Hello", {"hello", "world", "hello"}},
                      Case{"東京都に住む", {"東京", "京都", "都に", "に住", "住む"}},
                      Case{"日 本", {"日", "本"}},
                      Case{"abc漢字def", {"abc", "漢字", "def"}},
                      Case{"2024年", {"2024", "年"}},
                      Case{"한국어 텍스트", {"한국", "국어", "텍스", "스트"}},
                      Case{"e-mail x_y", {"e", "mail", "x", "y"}},
                      // Final sigma at the end of the word only.
                      Case{"ΟΔΟΣ", {"οδος"}}, Case{"ΣΑΣ ΣΟΦΟΣ", {"σας", "σοφος"}}));

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, TokenizeCases,
    ::testing::Values(Case{"", {}}, Case{" ,.;-_!? \t\n", {}},
                      Case{"it's a_b", {"it", "s", "a", "b"}},
                      // Fullwidth Latin is not CJK: one token, lowered to fullwidth small letters.
                      Case{"ＡＢＣ", {"ａｂｃ"}},
                      // U+0130 lowers to i followed by a combining dot above.
                      Case{"İstanbul", {"i\u0307stanbul"}},
                      // A mixed run switches class without separators; a lone CJK char stays whole.
                      Case{"x日y本語z", {"x", "日", "y", "本語", "z"}},
                      // Superscript two and vulgar fraction (category No) and Roman numeral (Nl).
                      Case{"x\u00b2 \u00bd \u2163", {"x\u00b2", "\u00bd", "\u2173"}},
                      // A combining acute (Mn, not Alphabetic) splits the word.
                      Case{"cafe\u0301s", {"cafe", "s"}},
                      // Hangul Jamo and Extension C are outside the paired blocks.
                      Case{"\u1100\u1161", {"\u1100\u1161"}},
                      Case{"\U0002A700\U0002A701", {"\U0002A700\U0002A701"}},
                      Case{"\U00020000\U00020001", {"\U00020000\U00020001"}},
                      // An ill-formed byte separates like punctuation.
                      Case{"ab\xff" "cd", {"ab", "cd"}}));

TEST(PushRunTokens, AppendsToWhatIsThere) {
  Tokens out{"x"};
  push_run_tokens("ABC漢字", out);
  EXPECT_EQ(out, (Tokens{"x", "abc", "漢字"}));
}

TEST(TokenizerClasses, BlockBoundaries) {
  for (char32_t c : {0x3040, 0x30FF, 0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xF900, 0xFAFF, 0xAC00, 0xD7AF, 0x20000, 0x2A6DF})
    EXPECT_TRUE(is_cjk(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : {0x303F, 0x3100, 0x33FF, 0xA000, 0xFB00, 0xABFF, 0xD7B0, 0xFF21, 0x2A6E0, 0x1FFFF})
    EXPECT_FALSE(is_cjk(c)) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace korvel::read
