/*
 * Runs query strings through lex_query and checks the tokens, spans and errors, then tests the
 * UTF-8 decoder directly on byte strings. A helper renders a token list as one line of text, so
 * most lexing rules fit in a table of inputs and expected lines. What that line does not show,
 * such as spans and exact float values, has tests of its own that read the tokens.
 */
#include "korvel/cypher/lexer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "korvel/cypher/utf8.h"

namespace korvel::cypher {
namespace {

// Tokens rendered compactly: keywords and punctuation by their text, value tokens as kind(value).
std::string summarize(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case TokenKind::kInteger:
        // The magnitude of the smallest integer keeps its text for the parser.
        out += t.is_min_integer_magnitude() ? fmt::format("int-magnitude({})", t.text()) : fmt::format("int({})", t.integer());
        break;
      case TokenKind::kFloat: out += fmt::format("float({})", t.number()); break;
      case TokenKind::kString: out += fmt::format("str({})", t.text()); break;
      case TokenKind::kIdentifier: out += fmt::format("id({})", t.text()); break;
      case TokenKind::kQuotedIdentifier: out += fmt::format("qid({})", t.text()); break;
      case TokenKind::kParameter: out += fmt::format("param({})", t.text()); break;
      // Keywords and punctuation print a fixed text for their kind, so the source spelling is
      // gone: `ascending` and `AsCeNdInG` both come out as ASC.
      default: out += display_text(t.kind);
    }
  }
  return out;
}

struct LexCase {
  std::string text;
  std::string tokens;
};

// Many rows pin where one token ends and the next begins. A dot is part of a number only before a
// digit, so `1..3` is 1, `..` and 3, and `1.e5` is 1, a dot and the name e5. `<-` is taken before
// `<`, so `x<-1` holds no minus. Blank or comment-only input gives an empty list, with no end
// token.
TEST(LexerTest, TokenSequences) {
  const LexCase cases[] = {
      {"match (n) return n", "MATCH ( id(n) ) RETURN id(n)"},
      {"MATCH (N) RETURN N", "MATCH ( id(N) ) RETURN id(N)"},
      {"ascending AsCeNdInG descending Ascend", "ASC ASC DESC id(Ascend)"},
      {"`a``b`", "qid(a`b)"},
      {"`my var`", "qid(my var)"},
      {"'It''s'", "str(It) str(s)"},
      {R"('It\'s')", "str(It's)"},
      {R"("say \"hi\" 'x'")", "str(say \"hi\" 'x')"},
      {R"('\\\`\n\r\t')", "str(\\`\n\r\t)"},
      {"'é日😀'", "str(é日😀)"},
      {"9223372036854775807", "int(9223372036854775807)"},
      {"-9223372036854775808", "- int-magnitude(9223372036854775808)"},
      {"09223372036854775808", "int-magnitude(09223372036854775808)"},
      {".5 1e3 1E-2 2.5e+1", "float(0.5) float(1000) float(0.01) float(25)"},
      {"1. ", "int(1) ."},
      {"1..3", "int(1) .. int(3)"},
      {"1.e5", "int(1) . id(e5)"},
      {"0x1F", "int(0) id(x1F)"},
      {"1e400", "float(inf)"},
      {"x<-1", "id(x) <- int(1)"},
      {"a<=b<>c<d>=e>f=~g=h", "id(a) <= id(b) <> id(c) < id(d) >= id(e) > id(f) =~ id(g) = id(h)"},
      {"-->", "- ->"},
      {"<-->", "<- ->"},
      {"a::b:c", "id(a) :: id(b) : id(c)"},
      {"+*/%^,;|()[]{}", "+ * / % ^ , ; | ( ) [ ] { }"},
      {"$p $0 $1a $_x", "param(p) param(0) param(1a) param(_x)"},
      {"// note", ""},
      {"", ""},
      {" \t\r\n\f", ""},
      {"a // c\nb", "id(a) id(b)"},
      {"a /* c */ b /*/ still comment */ c", "id(a) id(b) id(c)"},
      {"a/b", "id(a) / id(b)"},
      {"_x1 x_2", "id(_x1) id(x_2)"},
      {"null TRUE False", "NULL TRUE FALSE"},
      {"starts ends contains is in", "STARTS ENDS CONTAINS IS IN"},
  };
  for (const LexCase& c : cases) {
    auto tokens = lex_query(c.text);
    ASSERT_TRUE(tokens.has_value()) << c.text << ": " << tokens.error().message;
    EXPECT_EQ(summarize(*tokens), c.tokens) << c.text;
  }
}

// Spans are half-open byte ranges of the source, not of the token's value: 'ab' has a
// two-character value but covers [7, 11) with its quotes, and `$p` includes the sigil. Spaces
// belong to no token.
TEST(LexerTest, SpansCoverQuotesAndSigils) {
  auto tokens = lex_query("RETURN 'ab', `c`, $p, 12.5");
  ASSERT_TRUE(tokens.has_value());
  std::vector<Span> spans;
  for (const Token& t : *tokens) spans.push_back(t.span);
  const std::vector<Span> expected = {{0, 6}, {7, 11}, {11, 12}, {13, 16}, {16, 17},
                                      {18, 20}, {20, 21}, {22, 26}};
  EXPECT_EQ(spans, expected);
}

TEST(LexerTest, FloatLiteralValues) {
  auto tokens = lex_query("1e-400 0.1");
  ASSERT_TRUE(tokens.has_value());
  // 1e-400 is too small for a double and becomes zero without an error, just as 1e400 becomes
  // infinity in the table above.
  EXPECT_EQ((*tokens)[0].number(), 0.0);
  EXPECT_EQ((*tokens)[1].number(), 0.1);
}

TEST(LexerTest, NulEscapeAndEmbeddedNul) {
  auto tokens = lex_query(R"('a\0b')");
  ASSERT_TRUE(tokens.has_value());
  // The length is given because a std::string built from a bare char pointer would stop at the NUL
  // and hold just "a".
  EXPECT_EQ((*tokens)[0].text(), std::string("a\0b", 3));
}

struct LexErrorCase {
  std::string text;
  std::string message;
  ParseErrorKind kind;
  Span span;
};

TEST(LexerTest, Errors) {
  using K = ParseErrorKind;
  // Bad UTF-8 is reported at the first byte of the sequence, one byte wide, with the opening quote
  // counted in the offset. In `2else` the e after a digit is taken as an exponent, hence [0, 2).
  // The byte 0xC3 after `caf` is shown as the character U+00C3, which is the two bytes C3 83 in
  // the message. In three backticks the last two are an escaped one, so the name is still open.
  const LexErrorCase cases[] = {
      {"a!=b", "unexpected character `!`", K::kUnexpectedToken, {1, 2}},
      {"x # y", "unexpected character `#`", K::kUnexpectedToken, {2, 3}},
      {"caf\xC3\xA9", "unexpected character `\xC3\x83`", K::kUnexpectedToken, {3, 4}},
      {"a\x0B", "unexpected character `\x0B`", K::kUnexpectedToken, {1, 2}},
      {"RETURN $", "empty parameter name after `$`", K::kUnexpectedToken, {7, 8}},
      {"$-x", "empty parameter name after `$`", K::kUnexpectedToken, {0, 1}},
      {"'ab\xFF'", "invalid UTF-8 inside string literal", K::kUnexpectedToken, {3, 4}},
      {"'\xC0\x80'", "invalid UTF-8 inside string literal", K::kUnexpectedToken, {1, 2}},
      {"'\xED\xA0\x80'", "invalid UTF-8 inside string literal", K::kUnexpectedToken, {1, 2}},
      {"'\xF4\x90\x80\x80'", "invalid UTF-8 inside string literal", K::kUnexpectedToken, {1, 2}},
      {"'\xE6\x97'", "invalid UTF-8 inside string literal", K::kUnexpectedToken, {1, 2}},
      {"`a\x80`", "invalid UTF-8 inside identifier", K::kUnexpectedToken, {2, 3}},
      {"x ``", "empty backtick identifier", K::kUnexpectedToken, {2, 4}},
      {std::string("`a\0b`", 5), "identifier must not contain a NUL character", K::kUnexpectedToken, {2, 3}},
      {"'abc", "string literal is not closed", K::kUnterminatedString, {0, 4}},
      {"x \"ab'", "string literal is not closed", K::kUnterminatedString, {2, 6}},
      {"'ab\\", "string literal is not closed", K::kUnterminatedString, {0, 4}},
      {"`abc", "backtick-quoted identifier is not closed", K::kUnterminatedString, {0, 4}},
      {"```", "backtick-quoted identifier is not closed", K::kUnterminatedString, {0, 3}},
      {"'a\\u0041'", "unknown escape `\\u`", K::kInvalidEscape, {2, 4}},
      {"'\\b'", "unknown escape `\\b`", K::kInvalidEscape, {1, 3}},
      {"2e", "exponent has no digits", K::kInvalidNumber, {0, 2}},
      {"x 1e+", "exponent has no digits", K::kInvalidNumber, {2, 5}},
      {"2else", "exponent has no digits", K::kInvalidNumber, {0, 2}},
      {"9223372036854775809", "`9223372036854775809` overflows i64 or is not an integer",
       K::kInvalidNumber, {0, 19}},
      {"99999999999999999999999", "`99999999999999999999999` overflows i64 or is not an integer",
       K::kInvalidNumber, {0, 23}},
      {"a /* comment with no end", "unterminated block comment", K::kUnexpectedEof, {2, 24}},
      {"/*/", "unterminated block comment", K::kUnexpectedEof, {0, 3}},
  };
  for (const LexErrorCase& c : cases) {
    auto tokens = lex_query(c.text);
    ASSERT_FALSE(tokens.has_value()) << c.text;
    const ParseError& e = tokens.error();
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.span, c.span) << c.text;
    EXPECT_FALSE(e.hint.has_value()) << c.text;
  }
}

TEST(LexerTest, ErrorDisplay) {
  auto tokens = lex_query("a!=b");
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(tokens.error().display(),
            "Cypher parse error [UnexpectedToken]: unexpected character `!` at [1..2)");
}

TEST(Utf8Test, DecodeAt) {
  // The characters start at 0, 1, 3 and 6 with one, two, three and four bytes, and a stray
  // continuation byte ends the string at offset 10.
  const std::string s = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\x80";
  EXPECT_EQ(decode_utf8_at(s.data(), s.size(), 0), 'a');
  EXPECT_EQ(decode_utf8_at(s.data(), s.size(), 1), 0xE9);
  EXPECT_EQ(decode_utf8_at(s.data(), s.size(), 2), -1);  // continuation byte
  EXPECT_EQ(decode_utf8_at(s.data(), s.size(), 3), 0x65E5);
  EXPECT_EQ(decode_utf8_at(s.data(), s.size(), 6), 0x1F600);
  EXPECT_EQ(decode_utf8_at(s.data(), s.size(), s.size()), -1);
  // A length of 5 leaves two of the three bytes of the character at 3, so the decoder must go by
  // the length it is given.
  EXPECT_EQ(decode_utf8_at(s.data(), 5, 3), -1);  // truncated by the length
  // In order: three overlong forms, a surrogate, a value above U+10FFFF, a lead byte that UTF-8
  // does not have, and a lead byte with no continuation byte after it.
  const std::string invalid[] = {"\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xED\xBF\xBF",
                                 "\xF4\x90\x80\x80", "\xF8\x88\x80\x80", "\xC3\x28"};
  for (const std::string& bad : invalid) EXPECT_EQ(decode_utf8_at(bad.data(), bad.size(), 0), -1);
  // U+10FFFF is the last code point; the next value up, F4 90 80 80, is refused in the list above.
  const std::string edge = "\xF4\x8F\xBF\xBF";
  EXPECT_EQ(decode_utf8_at(edge.data(), edge.size(), 0), 0x10FFFF);
}

}  // namespace
}  // namespace korvel::cypher
