/*
 * Maps token kinds to the text shown in diagnostics and tells which kinds are reserved words. Both
 * lookups depend on the order of TokenKind: one uses the kind as an array index, the other
 * compares it with range ends.
 */
#include "korvel/cypher/token.h"

#include <array>

namespace korvel::cypher {
namespace {

constexpr std::array<std::string_view, kTokenKindCount> kDisplayTexts = {
    "integer literal", "float literal", "string literal", "TRUE", "FALSE", "NULL", "identifier",
    "identifier", "parameter", "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "ORDER", "BY",
    "ASC", "DESC", "SKIP", "LIMIT", "DISTINCT", "AS", "UNWIND", "CREATE", "MERGE", "ON", "SET",
    "DELETE", "DETACH", "REMOVE", "UNION", "ALL", "AND", "OR", "XOR", "NOT", "IN", "IS", "STARTS",
    "ENDS", "CONTAINS", "CASE", "WHEN", "THEN", "ELSE", "END", "+", "-", "*", "/", "%", "^", "=",
    "<>", "<", ">", "<=", ">=", "=~", ".", ",", ";", ":", "::", "|", "(", ")", "[", "]", "{", "}",
    "->", "<-", "..",
};
// A missing entry would leave the last slot empty, which this check catches. Two swapped
// neighbours would go unnoticed.
static_assert(kDisplayTexts[static_cast<std::size_t>(TokenKind::kDotDot)] == "..");
static_assert(kDisplayTexts[static_cast<std::size_t>(TokenKind::kEnd)] == "END");

}  // namespace

std::string_view display_text(TokenKind kind) {
  return kDisplayTexts[static_cast<std::size_t>(kind)];
}

bool is_reserved_word(TokenKind kind) {
  return (kind >= TokenKind::kTrue && kind <= TokenKind::kNull) ||
         (kind >= TokenKind::kMatch && kind <= TokenKind::kEnd);
}

}  // namespace korvel::cypher
