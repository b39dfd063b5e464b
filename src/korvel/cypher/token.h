// Tokens of the Cypher dialect: kinds, their display texts, and the token record the lexer emits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::cypher {

// A byte range [start, end) of the query text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// The order is fixed: diagnostics and the grammar rely on the kind ranges (reserved words are
// kTrue..kNull and kMatch..kEnd).
enum class TokenKind : std::uint8_t {
  kInteger,
  kFloat,
  kString,
  kTrue,
  kFalse,
  kNull,
  kIdentifier,
  kQuotedIdentifier,
  kParameter,
  kMatch,
  kOptional,
  kWhere,
  kReturn,
  kWith,
  kOrder,
  kBy,
  kAsc,
  kDesc,
  kSkip,
  kLimit,
  kDistinct,
  kAs,
  kUnwind,
  kCreate,
  kMerge,
  kOn,
  kSet,
  kDelete,
  kDetach,
  kRemove,
  kUnion,
  kAll,
  kAnd,
  kOr,
  kXor,
  kNot,
  kIn,
  kIs,
  kStarts,
  kEnds,
  kContains,
  kCase,
  kWhen,
  kThen,
  kElse,
  kEnd,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kCaret,
  kEq,
  kNe,
  kLt,
  kGt,
  kLe,
  kGe,
  kRegexMatch,
  kDot,
  kComma,
  kSemicolon,
  kColon,
  kDoubleColon,
  kPipe,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kArrowRight,
  kArrowLeft,
  kDotDot,
};

inline constexpr std::size_t kTokenKindCount = 74;

// What diagnostics print for a token of this kind; for keywords and punctuation also the spelling.
std::string_view display_text(TokenKind kind);

// TRUE, FALSE, NULL and the keywords MATCH..END may not be used as names unquoted.
bool is_reserved_word(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::kIdentifier;
  // Integer literal: int64, except for the literal one past the largest int64 (the magnitude of
  // the smallest), which keeps its text: only a minus sign before it makes it an integer, and the
  // parser decides whether one does. Float literal: double; string, identifier, quoted identifier
  // and parameter: the text; every other kind: monostate.
  std::variant<std::monostate, std::int64_t, double, std::string> value;
  Span span;

  // The int64 of an integer literal; see ParserState::take_integer for the literal without one.
  std::int64_t integer() const { return std::get<std::int64_t>(value); }
  bool is_min_integer_magnitude() const {
    return kind == TokenKind::kInteger && std::holds_alternative<std::string>(value);
  }
  double number() const { return std::get<double>(value); }
  const std::string& text() const { return std::get<std::string>(value); }
  bool operator==(const Token&) const = default;
};

}  // namespace korvel::cypher
