// The Cypher parser: a hand-written recursive descent over the lexer's tokens, with precedence
// climbing for expressions. The first error ends the parse.
#pragma once

#include <string_view>

#include "korvel/cypher/clause.h"
#include "korvel/cypher/parse_error.h"
#include "korvel/cypher/parser_state.h"

namespace korvel::cypher {

// One single query: clauses up to `;`, UNION or the end of the input; trailing `;` are consumed.
ParseResult<SingleQuery> parse_statement(ParserState& state);

// One clause, dispatched on its first token (schema statements included).
ParseResult<Clause> parse_clause(ParserState& state);

// The whole query text: lexing, the EXPLAIN [RAW] [VERBOSE] prefix, the first single query, the
// UNION parts, and the check that nothing is left over.
ParseResult<Statement> parse_query(std::string_view text);

}  // namespace korvel::cypher
