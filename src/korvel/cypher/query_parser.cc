// A whole query text: EXPLAIN prefix, single queries joined by UNION, nothing left over.
#include <fmt/format.h>

#include "korvel/base/result.h"
#include "korvel/cypher/grammar_internal.h"
#include "korvel/cypher/lexer.h"

namespace korvel::cypher {

// Lexes the whole text first, then parses one statement and any UNION parts after it. The first
// error ends the parse and no partial Statement is returned.
ParseResult<Statement> parse_query(std::string_view text) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<Token> tokens, lex_query(text));
  if (tokens.empty()) {
    return std::unexpected(
        ParseError{"query is empty", std::nullopt, {0, 0}, ParseErrorKind::kUnexpectedEof});
  }
  ParserState s(tokens, text);
  Statement statement;
  const std::size_t start = s.current_start();
  // EXPLAIN(...) is a function call, not the prefix.
  if (s.at_keyword("EXPLAIN") && !s.peek_is(1, TokenKind::kLParen)) {
    s.advance();
    statement.explain = true;
    // RAW is looked for before VERBOSE, so `EXPLAIN RAW VERBOSE` sets both flags, while in
    // `EXPLAIN VERBOSE RAW` the second word is left to parse_statement.
    if (s.at_keyword("RAW")) {
      s.advance();
      statement.explain_raw = true;
    }
    if (s.at_keyword("VERBOSE")) {
      s.advance();
      statement.explain_verbose = true;
    }
  }
  KORVEL_ASSIGN_OR_RETURN(statement.first, parse_statement(s));
  std::size_t end = statement.first.span.end;
  // The parts form a flat list in written order, each with its own ALL flag. A part's span starts
  // at its UNION token, not at the query after it.
  while (const Token* union_token = s.eat(TokenKind::kUnion)) {
    const bool all = s.eat(TokenKind::kAll) != nullptr;
    KORVEL_ASSIGN_OR_RETURN(SingleQuery query, parse_statement(s));
    end = query.span.end;
    const Span span{union_token->span.start, end};
    statement.unions.push_back(UnionPart{all, std::move(query), span});
  }
  // parse_statement stops at the first token it cannot use, so anything still here makes the query
  // invalid.
  if (const Token* left_over = s.current()) {
    return std::unexpected(ParseError{
        fmt::format("expected end of input, found `{}`", display_text(left_over->kind)),
        std::nullopt, left_over->span, ParseErrorKind::kUnexpectedToken});
  }
  statement.span = {start, end};
  return statement;
}

}  // namespace korvel::cypher
