/*
 * Turns Cypher query text into a token list in one left-to-right pass, stopping at the first
 * lexical error. A loop skips blanks and comments, then picks a scanner from the next one or two
 * bytes. The scanners share one byte position: each is entered with it on the token's first byte
 * and on success leaves it just past the last. Spans are byte offsets into the same text, so
 * whoever reads a token's spelling through its span needs that text. Names, strings, parameters
 * and numbers carry a value, while punctuation and keywords carry only kind and span.
 */
#include "korvel/cypher/lexer.h"

#include <cstdlib>
#include <iterator>
#include <locale.h>
#include <string>

#include <fmt/format.h>

#include "korvel/cypher/utf8.h"

namespace korvel::cypher {
namespace {

struct Keyword {
  std::string_view spelling;
  TokenKind kind;
};

// Spellings are upper case because scan_word upper-cases a word before comparing. Two spellings
// may share a kind: ASC and ASCENDING both give kAsc. A word missing here, such as EXPLAIN,
// becomes a plain identifier, which the parser can still recognise by its text. Adding a word
// therefore reserves it and stops its unquoted use as a name.
constexpr Keyword kKeywords[] = {
    {"BY", TokenKind::kBy},           {"AS", TokenKind::kAs},
    {"ON", TokenKind::kOn},           {"OR", TokenKind::kOr},
    {"IN", TokenKind::kIn},           {"IS", TokenKind::kIs},
    {"ASC", TokenKind::kAsc},         {"SET", TokenKind::kSet},
    {"ALL", TokenKind::kAll},         {"AND", TokenKind::kAnd},
    {"XOR", TokenKind::kXor},         {"NOT", TokenKind::kNot},
    {"END", TokenKind::kEnd},         {"WITH", TokenKind::kWith},
    {"DESC", TokenKind::kDesc},       {"SKIP", TokenKind::kSkip},
    {"ENDS", TokenKind::kEnds},       {"CASE", TokenKind::kCase},
    {"WHEN", TokenKind::kWhen},       {"THEN", TokenKind::kThen},
    {"ELSE", TokenKind::kElse},       {"TRUE", TokenKind::kTrue},
    {"NULL", TokenKind::kNull},       {"MATCH", TokenKind::kMatch},
    {"WHERE", TokenKind::kWhere},     {"ORDER", TokenKind::kOrder},
    {"LIMIT", TokenKind::kLimit},     {"MERGE", TokenKind::kMerge},
    {"UNION", TokenKind::kUnion},     {"FALSE", TokenKind::kFalse},
    {"RETURN", TokenKind::kReturn},   {"UNWIND", TokenKind::kUnwind},
    {"CREATE", TokenKind::kCreate},   {"DELETE", TokenKind::kDelete},
    {"DETACH", TokenKind::kDetach},   {"REMOVE", TokenKind::kRemove},
    {"STARTS", TokenKind::kStarts},   {"OPTIONAL", TokenKind::kOptional},
    {"DISTINCT", TokenKind::kDistinct}, {"CONTAINS", TokenKind::kContains},
    {"ASCENDING", TokenKind::kAsc},   {"DESCENDING", TokenKind::kDesc},
};
static_assert(std::size(kKeywords) == 42);

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word_start(char c) { return is_letter(c) || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The offending byte shown as the character of the same value (0x80..0xFF as U+0080..U+00FF).
std::string byte_as_char(char c) {
  // The cast to unsigned char matters where char is signed, since byte 0xE9 would otherwise reach
  // append_utf8 as a negative number. That byte comes out as the two-byte encoding of U+00E9,
  // which keeps the error message valid UTF-8.
  std::string out;
  append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// Decimal conversion independent of the process locale (the host may change LC_NUMERIC).
double parse_double_c_locale(const std::string& text, bool& ok) {
  // Created once, on the first float, and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, c_locale);
  // The conversion counts only if it used the whole text. Range does not affect this flag, so
  // 1e999 is accepted and becomes infinity.
  ok = end == text.c_str() + text.size();
  return value;  // out of range gives ±HUGE_VAL or the nearest subnormal/zero, as intended
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  ParseResult<std::vector<Token>> run() {
    std::vector<Token> tokens;
    tokens.reserve(text_.size() / 6);
    while (true) {
      // Skipping comes before the end test so that trailing blanks or comments end the loop
      // instead of reaching next_token, which reads its first byte unchecked.
      if (auto skipped = skip_blanks_and_comments(); !skipped) return std::unexpected(skipped.error());
      if (pos_ >= text_.size()) break;
      auto token = next_token();
      if (!token) return std::unexpected(std::move(token).error());
      tokens.push_back(std::move(*token));
    }
    return tokens;
  }

 private:
  // Lets scanners look ahead without a bounds check. A real NUL byte in the text gives the same
  // result as the end, so code that must tell them apart asks has() instead.
  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  bool has(std::size_t i) const { return i < text_.size(); }

  static ParseError error(std::string message, Span span, ParseErrorKind kind) {
    return ParseError{std::move(message), std::nullopt, span, kind};
  }

  ParseResult<void> skip_blanks_and_comments() {
    while (has(pos_)) {
      const char c = text_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '/' && at(pos_ + 1) == '/') {
        const auto newline = text_.find('\n', pos_ + 2);
        pos_ = newline == std::string_view::npos ? text_.size() : newline + 1;
      } else if (c == '/' && at(pos_ + 1) == '*') {
        const auto close = text_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
          return std::unexpected(error("unterminated block comment", {pos_, text_.size()},
                                       ParseErrorKind::kUnexpectedEof));
        }
        pos_ = close + 2;
      } else {
        break;
      }
    }
    return {};
  }

  Token punct(TokenKind kind, std::size_t length) {
    Token t{kind, std::monostate{}, {pos_, pos_ + length}};
    pos_ += length;
    return t;
  }

  // Two-character operators are tested before their one-character prefixes, without regard to
  // context: `a<-1` gives an identifier, kArrowLeft and an integer. A slash seen here is a
  // division sign, because comments were skipped beforehand.
  ParseResult<Token> next_token() {
    const char c = text_[pos_];
    const char n = at(pos_ + 1);
    switch (c) {
      case '-': return n == '>' ? punct(TokenKind::kArrowRight, 2) : punct(TokenKind::kMinus, 1);
      case '<':
        if (n == '-') return punct(TokenKind::kArrowLeft, 2);
        if (n == '=') return punct(TokenKind::kLe, 2);
        if (n == '>') return punct(TokenKind::kNe, 2);
        return punct(TokenKind::kLt, 1);
      case '>': return n == '=' ? punct(TokenKind::kGe, 2) : punct(TokenKind::kGt, 1);
      case '=': return n == '~' ? punct(TokenKind::kRegexMatch, 2) : punct(TokenKind::kEq, 1);
      case ':': return n == ':' ? punct(TokenKind::kDoubleColon, 2) : punct(TokenKind::kColon, 1);
      case '.':
        // The range dots are tested before the leading-dot float, and scan_number leaves a dot
        // alone unless a digit follows it. Together these split `1..3` into 1, `..` and 3, while
        // `.5` is a single float.
        if (n == '.') return punct(TokenKind::kDotDot, 2);
        if (is_digit(n)) return scan_number();
        return punct(TokenKind::kDot, 1);
      case '+': return punct(TokenKind::kPlus, 1);
      case '*': return punct(TokenKind::kStar, 1);
      case '/': return punct(TokenKind::kSlash, 1);
      case '%': return punct(TokenKind::kPercent, 1);
      case '^': return punct(TokenKind::kCaret, 1);
      case ',': return punct(TokenKind::kComma, 1);
      case ';': return punct(TokenKind::kSemicolon, 1);
      case '|': return punct(TokenKind::kPipe, 1);
      case '(': return punct(TokenKind::kLParen, 1);
      case ')': return punct(TokenKind::kRParen, 1);
      case '[': return punct(TokenKind::kLBracket, 1);
      case ']': return punct(TokenKind::kRBracket, 1);
      case '{': return punct(TokenKind::kLBrace, 1);
      case '}': return punct(TokenKind::kRBrace, 1);
      case '\'':
      case '"': return scan_string();
      case '`': return scan_quoted_identifier();
      case '$': return scan_parameter();
      default: break;
    }
    if (is_digit(c)) return scan_number();
    if (is_word_start(c)) return scan_word();
    return std::unexpected(error(fmt::format("unexpected character `{}`", byte_as_char(c)),
                                 {pos_, pos_ + 1}, ParseErrorKind::kUnexpectedToken));
  }

  void skip_digits() {
    while (has(pos_) && is_digit(text_[pos_])) ++pos_;
  }

  // A fraction or an exponent makes the literal a float, so `2e3` is a float though its value is
  // whole. Signs are separate tokens; only the exponent may contain one.
  ParseResult<Token> scan_number() {
    const std::size_t start = pos_;
    bool is_float = false;
    if (text_[pos_] == '.') {
      ++pos_;
      skip_digits();
      is_float = true;
    } else {
      skip_digits();
      // The dot belongs to the number only when a digit follows, so `1.x` gives an integer, a dot
      // and a name.
      if (at(pos_) == '.' && is_digit(at(pos_ + 1))) {
        ++pos_;
        skip_digits();
        is_float = true;
      }
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
      ++pos_;
      if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
      // An e right after the digits commits to an exponent, so `12em` is an error rather than a
      // number followed by a name.
      if (!is_digit(at(pos_))) {
        return std::unexpected(
            error("exponent has no digits", {start, pos_}, ParseErrorKind::kInvalidNumber));
      }
      skip_digits();
      is_float = true;
    }
    const Span span{start, pos_};
    const std::string_view literal = text_.substr(start, pos_ - start);
    if (is_float) {
      bool ok = false;
      const double value = parse_double_c_locale(std::string(literal), ok);
      if (!ok) {
        return std::unexpected(error(fmt::format("`{}` is not a valid float", literal), span,
                                     ParseErrorKind::kInvalidNumber));
      }
      return Token{TokenKind::kFloat, value, span};
    }
    std::uint64_t value = 0;
    // The magnitude of the smallest int64 is still a token: a minus sign before it makes
    // -9223372036854775808, which the parser folds; anywhere else the parser refuses it.
    constexpr std::uint64_t kMinMagnitude = 9223372036854775808ULL;
    for (const char d : literal) {
      const auto digit = static_cast<std::uint64_t>(d - '0');
      // Tests value * 10 + digit against the limit without computing it, as the product itself
      // could wrap. With value 922337203685477580, digit 8 gives a bound of 922337203685477580 and
      // passes, landing exactly on the limit; digit 9 gives a bound of 922337203685477579 and is
      // refused.
      if (value > (kMinMagnitude - digit) / 10) return std::unexpected(integer_overflow_error(literal, span));
      value = value * 10 + digit;
    }
    // This one magnitude does not fit in int64, so the token holds its text instead of a number.
    // Code that reads an integer token has to check for this form first.
    if (value == kMinMagnitude) return Token{TokenKind::kInteger, std::string(literal), span};
    return Token{TokenKind::kInteger, static_cast<std::int64_t>(value), span};
  }

  // The value has its escapes resolved and its quotes removed, while the span includes the quotes.
  // The other quote character is ordinary text, as in "it's", and a raw line break is allowed.
  // Doubling the quote is no escape: 'a''b' gives two string tokens.
  ParseResult<Token> scan_string() {
    const std::size_t start = pos_;
    const char quote = text_[pos_++];
    std::string value;
    while (true) {
      if (!has(pos_)) {
        return std::unexpected(error("string literal is not closed", {start, text_.size()},
                                     ParseErrorKind::kUnterminatedString));
      }
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return Token{TokenKind::kString, std::move(value), {start, pos_}};
      }
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape, so it is reported as an unclosed
        // string, with the span running from the opening quote.
        if (!has(pos_ + 1)) {
          return std::unexpected(error("string literal is not closed", {start, text_.size()},
                                       ParseErrorKind::kUnterminatedString));
        }
        const char e = text_[pos_ + 1];
        switch (e) {
          case '\\': case '`': case '"': case '\'': value.push_back(e); break;
          case 'n': value.push_back('\n'); break;
          case 'r': value.push_back('\r'); break;
          case 't': value.push_back('\t'); break;
          // Puts a real NUL into the value, so a string value must be handled by its length and
          // not as a C string.
          case '0': value.push_back('\0'); break;
          default:
            return std::unexpected(error(fmt::format("unknown escape `\\{}`", byte_as_char(e)),
                                         {pos_, pos_ + 2}, ParseErrorKind::kInvalidEscape));
        }
        pos_ += 2;
        continue;
      }
      if (!append_char(value)) {
        return std::unexpected(error("invalid UTF-8 inside string literal", {pos_, pos_ + 1},
                                     ParseErrorKind::kUnexpectedToken));
      }
    }
  }

  // The result skips the keyword table, which is what lets a reserved word serve as a name when
  // quoted.
  ParseResult<Token> scan_quoted_identifier() {
    const std::size_t start = pos_++;
    std::string value;
    while (true) {
      if (!has(pos_)) {
        return std::unexpected(error("backtick-quoted identifier is not closed",
                                     {start, text_.size()}, ParseErrorKind::kUnterminatedString));
      }
      if (text_[pos_] == '`') {
        // A doubled backtick must be recognised before a closing one. Four backticks in a row
        // therefore name a single backtick: the first opens, the middle two add one character and
        // the last closes. Two alone are an empty name and are refused.
        if (at(pos_ + 1) == '`') {
          value.push_back('`');
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (value.empty()) {
          return std::unexpected(
              error("empty backtick identifier", {start, pos_}, ParseErrorKind::kUnexpectedToken));
        }
        return Token{TokenKind::kQuotedIdentifier, std::move(value), {start, pos_}};
      }
      // Names (labels, types, properties, map keys, variables) never hold NUL, which the file
      // names and C strings made from them cannot carry.
      if (text_[pos_] == '\0') {
        return std::unexpected(error("identifier must not contain a NUL character", {pos_, pos_ + 1},
                                     ParseErrorKind::kUnexpectedToken));
      }
      if (!append_char(value)) {
        return std::unexpected(error("invalid UTF-8 inside identifier", {pos_, pos_ + 1},
                                     ParseErrorKind::kUnexpectedToken));
      }
    }
  }

  // Appends the UTF-8 character at the position and moves past it; false when it is invalid.
  bool append_char(std::string& out) {
    // On failure the position stays on the bad byte, where callers point their error. The length
    // is worked out from the code point, so it matches the bytes read only while decode_utf8_at
    // refuses overlong encodings.
    const std::int32_t cp = decode_utf8_at(text_.data(), text_.size(), pos_);
    if (cp < 0) return false;
    const std::size_t length = utf8_length(cp);
    out.append(text_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  // The name is stored without the `$`. It may start with a digit or spell a keyword, so `$1` and
  // `$limit` are both accepted.
  ParseResult<Token> scan_parameter() {
    const std::size_t start = pos_++;
    const std::size_t name_start = pos_;
    while (has(pos_) && is_word_char(text_[pos_])) ++pos_;
    if (pos_ == name_start) {
      return std::unexpected(error("empty parameter name after `$`", {start, start + 1},
                                   ParseErrorKind::kUnexpectedToken));
    }
    return Token{TokenKind::kParameter, std::string(text_.substr(name_start, pos_ - name_start)),
                 {start, pos_}};
  }

  Token scan_word() {
    const std::size_t start = pos_;
    while (has(pos_) && is_word_char(text_[pos_])) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    const Span span{start, pos_};
    std::string upper(word);
    // Only the copy used for the lookup is folded. An identifier keeps its case as written, since
    // names are case-sensitive.
    for (char& c : upper) c = to_upper(c);
    for (const Keyword& k : kKeywords) {
      // A keyword token carries no text; its original spelling can be recovered only through the
      // span.
      if (k.spelling == upper) return Token{k.kind, std::monostate{}, span};
    }
    return Token{TokenKind::kIdentifier, std::string(word), span};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

ParseResult<std::vector<Token>> lex_query(std::string_view text) { return Lexer(text).run(); }

}  // namespace korvel::cypher
