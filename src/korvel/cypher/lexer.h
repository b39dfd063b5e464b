// The Cypher lexer: query text to tokens in one pass over the UTF-8 bytes.
#pragma once

#include <string_view>
#include <vector>

#include "korvel/cypher/parse_error.h"
#include "korvel/cypher/token.h"

namespace korvel::cypher {

// All tokens of `text`, or the first lexical error. Blank text or text of comments only gives
// an empty list.
ParseResult<std::vector<Token>> lex_query(std::string_view text);

}  // namespace korvel::cypher
