// The grammar rules, shared between the expression, pattern, clause and schema parsers.
// Private to the cypher layer.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "korvel/cypher/clause.h"
#include "korvel/cypher/expr.h"
#include "korvel/cypher/parser.h"
#include "korvel/cypher/parser_state.h"
#include "korvel/cypher/pattern.h"

namespace korvel::cypher {

// Expressions.
ParseResult<Expr> parse_expr(ParserState& state, int min_bp);
ParseResult<Expr> parse_primary(ParserState& state);
// parse_expr with minimum binding power `min_bp`, one nesting level deeper.
ParseResult<Expr> parse_guarded_expr(ParserState& state, int min_bp = 0);
struct MapLiteralBody {
  std::vector<Expr::MapEntry> entries;
  Span span;
};
ParseResult<MapLiteralBody> parse_map_literal(ParserState& state);

// Patterns.
ParseResult<PathPattern> parse_path_pattern(ParserState& state);
ParseResult<PatternElement> parse_pattern_element(ParserState& state);
ParseResult<NodePattern> parse_node_pattern(ParserState& state);
struct LabelList {
  std::vector<Ident> labels;
  bool any_label = false;
};
ParseResult<LabelList> parse_label_list(ParserState& state, bool allow_bar);
ParseResult<PatternProperties> parse_pattern_properties(ParserState& state);

// Clauses (parse_statement and parse_clause are in parser.h).
// MATCH and its WHERE, from the MATCH token on; also the body of EXISTS { MATCH ... }.
ParseResult<MatchClause> parse_match_body(ParserState& state);

// Schema statements, each from its first keyword on.
ParseResult<Clause> parse_show(ParserState& state);
ParseResult<Clause> parse_drop_index(ParserState& state);
ParseResult<Clause> parse_drop_vector_index(ParserState& state);
ParseResult<Clause> parse_create_index(ParserState& state);
ParseResult<Clause> parse_create_vector_index(ParserState& state);
ParseResult<Clause> parse_create_fulltext_index(ParserState& state);
ParseResult<Clause> parse_create_constraint(ParserState& state);

}  // namespace korvel::cypher
