// The one diagnostic of a failed lex or parse: the first error ends the work.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/cypher/token.h"

namespace korvel::cypher {

// Values are fixed: they index the name table. Some kinds are produced by no rule of the parser
// but keep their places.
enum class ParseErrorKind : std::uint8_t {
  kUnexpectedToken,
  kUnboundedVariableLength,
  kReservedKeyword,
  kUnterminatedString,
  kInvalidNumber,
  kUnsupportedFeature,
  kMergeMultiLabel,
  kOptionalVariableLength,
  kInvalidEscape,
  kUnexpectedEof,
  kDuplicateAlias,
  kRecursionLimit,
};

std::string_view kind_name(ParseErrorKind kind);

struct ParseError {
  std::string message;  // no trailing period
  std::optional<std::string> hint;
  Span span;
  ParseErrorKind kind = ParseErrorKind::kUnexpectedToken;

  // The text that reaches the caller: "Cypher parse error [Kind]: message at [start..end)".
  // The hint is not part of it.
  std::string display() const;
  bool operator==(const ParseError&) const = default;
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

// "[start..end)", the way every diagnostic prints a span.
std::string format_span(Span span);

// An integer literal past the int64 range, `literal` being its text.
ParseError integer_overflow_error(std::string_view literal, Span span);

}  // namespace korvel::cypher
