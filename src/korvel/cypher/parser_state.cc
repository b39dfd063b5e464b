/*
 * Implements the token matching, error building and budget checks that the grammar rules share.
 * Rules look at the current token and consume it through a single position that moves forward,
 * except when rewind returns to a mark. Limits on height, copied nodes and abandoned tokens are
 * tested before their counters change, so a refusal leaves the counters as they were.
 */
#include "korvel/cypher/parser_state.h"

#include <fmt/format.h>

namespace korvel::cypher {

// Folds only a to z; bytes of non-ASCII characters must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool ParserState::peek_is_keyword(std::size_t ahead, std::string_view word) const {
  const Token* t = peek(ahead);
  // Words in the lexer's keyword table have their own kinds and never match here, so test those
  // with at(). Backtick names do not match either, which keeps them usable as names.
  return t != nullptr && t->kind == TokenKind::kIdentifier && equals_ignore_ascii_case(t->text(), word);
}

Span ParserState::current_span() const {
  const Token* t = current();
  return t != nullptr ? t->span : end_of_input_span();
}

ParseError ParserState::error_here(std::string message, ParseErrorKind kind) const {
  return ParseError{std::move(message), std::nullopt, current_span(), kind};
}

ParseError ParserState::unexpected_token_error(std::string_view expected) const {
  const Token* t = current();
  if (t == nullptr) {
    return error_here(fmt::format("expected `{}`, found `<eof>`", expected),
                      ParseErrorKind::kUnexpectedEof);
  }
  return error_here(fmt::format("expected `{}`, found `{}`", expected, display_text(t->kind)),
                    ParseErrorKind::kUnexpectedToken);
}

ParseResult<const Token*> ParserState::expect(TokenKind kind) {
  if (!at(kind)) return std::unexpected(unexpected_token_error(display_text(kind)));
  // The pointer refers to the caller's token list and is valid only as long as that list.
  return &advance();
}

ParseResult<const Token*> ParserState::expect_keyword(std::string_view word) {
  if (!at_keyword(word)) return std::unexpected(unexpected_token_error(word));
  return &advance();
}

ParseResult<const Token*> ParserState::expect_in(TokenKind kind, std::string_view context) {
  auto token = expect(kind);
  // Only the hint changes; message, span and kind stay those of expect().
  if (!token) token.error().hint = fmt::format("while parsing {}", context);
  return token;
}

const Token* ParserState::eat(TokenKind kind) { return at(kind) ? &advance() : nullptr; }

ParseResult<Ident> ParserState::parse_identifier() {
  if (at_end()) {
    return std::unexpected(
        error_here("expected identifier, found end of input", ParseErrorKind::kUnexpectedEof));
  }
  // The token is consumed even when it turns out not to be a name, so the errors below use its own
  // span rather than the current one. A rule that wants to try something else must peek first or
  // rewind.
  const Token& t = advance();
  if (t.kind == TokenKind::kIdentifier || t.kind == TokenKind::kQuotedIdentifier) {
    return Ident{t.text(), t.span, t.kind == TokenKind::kQuotedIdentifier};
  }
  const std::string_view shown = display_text(t.kind);
  if (is_reserved_word(t.kind)) {
    // Names are case-sensitive: the way out quotes the word as it was written.
    const std::string_view written = text_.substr(t.span.start, t.span.end - t.span.start);
    return std::unexpected(ParseError{
        fmt::format("`{}` is a reserved Cypher keyword and cannot be used as an identifier here; write it in "
                    "backticks (`{}`) to use it as a name",
                    shown, written),
        fmt::format("quote it as `` `{}` `` to use it as a label or variable name", written), t.span,
        ParseErrorKind::kReservedKeyword});
  }
  return std::unexpected(ParseError{fmt::format("expected identifier, found `{}`", shown),
                                    std::nullopt, t.span, ParseErrorKind::kUnexpectedToken});
}

ParseResult<std::int64_t> ParserState::take_integer() {
  const Token& t = advance();
  // Reached when no minus sign was folded in. A rule that does fold one has to test for this
  // magnitude before calling.
  if (t.is_min_integer_magnitude()) return std::unexpected(integer_overflow_error(t.text(), t.span));
  return t.integer();
}

ParseError ParserState::nesting_error() const {
  return error_here(fmt::format("expression nesting exceeds the limit of {}", kMaxNestingDepth),
                    ParseErrorKind::kRecursionLimit);
}

bool ParserState::rewind(const Mark& mark) {
  // The mark must not lie ahead of the current position, or this unsigned subtraction wraps.
  const std::size_t read = position_ - mark.position;
  // Compares with what is left, which cannot wrap because the total never passes the limit. With
  // 99970 tokens used, a failed reading of 40 exceeds the remaining 30 and is refused.
  if (read > kMaxAbandonedTokens - abandoned_tokens_) return false;
  // This total is not part of the mark, so repeated retries add up over the whole query, while the
  // copied-node count goes back with the reading that failed.
  abandoned_tokens_ += read;
  position_ = mark.position;
  result_height_ = mark.result_height;
  children_height_ = mark.children_height;
  copied_nodes_ = mark.copied_nodes;
  return true;
}

ParseResult<void> ParserState::charge_copied_nodes(std::size_t nodes) {
  // Reaching the limit exactly is allowed.
  if (nodes > kMaxCopiedExpressionNodes - copied_nodes_) {
    return std::unexpected(error_here(
        fmt::format("label tests copy more than the limit of {} expression nodes",
                    kMaxCopiedExpressionNodes),
        ParseErrorKind::kRecursionLimit));
  }
  copied_nodes_ += nodes;
  return {};
}

ParseResult<void> ParserState::set_result_height(std::size_t height) {
  if (height > kMaxExpressionHeight) {
    return std::unexpected(error_here(
        fmt::format("expression tree exceeds the limit of {} levels", kMaxExpressionHeight),
        ParseErrorKind::kRecursionLimit));
  }
  // Replaces the previous height rather than taking the maximum, so a rule must read an operand's
  // height before parsing the next one.
  result_height_ = height;
  return {};
}

}  // namespace korvel::cypher
