/*
 * Builds the text of parse diagnostics: names for the error kinds, printed spans and the complete
 * message line.
 */
#include "korvel/cypher/parse_error.h"

#include <array>

#include <fmt/format.h>

namespace korvel::cypher {
namespace {

// Entries must stay in the order of ParseErrorKind, whose value is used directly as an unchecked
// index: kInvalidNumber is 4 and selects "InvalidNumber". A new kind needs its name at the same
// place.
constexpr std::array<std::string_view, 12> kKindNames = {
    "UnexpectedToken",  "UnboundedVariableLength", "ReservedKeyword", "UnterminatedString",
    "InvalidNumber",    "UnsupportedFeature",      "MergeMultiLabel", "OptionalVariableLength",
    "InvalidEscape",    "UnexpectedEof",           "DuplicateAlias",  "RecursionLimit",
};

}  // namespace

std::string_view kind_name(ParseErrorKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string format_span(Span span) { return fmt::format("[{}..{})", span.start, span.end); }

ParseError integer_overflow_error(std::string_view literal, Span span) {
  return ParseError{fmt::format("`{}` overflows i64 or is not an integer", literal), std::nullopt, span,
                    ParseErrorKind::kInvalidNumber};
}

std::string ParseError::display() const {
  return fmt::format("Cypher parse error [{}]: {} at {}", kind_name(kind), message, format_span(span));
}

}  // namespace korvel::cypher
