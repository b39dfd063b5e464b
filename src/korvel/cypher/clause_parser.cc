// Clauses and single queries: the recursive descent above expressions and patterns.
#include <fmt/format.h>

#include "korvel/base/result.h"
#include "korvel/cypher/grammar_internal.h"

namespace korvel::cypher {
namespace {

// Parses `item` at least once, then again after every ",".
template <class F>
auto parse_comma_list(ParserState& s, F&& item)
    -> ParseResult<std::vector<typename decltype(item())::value_type>> {
  // A comma commits to another item: after `a,` the item parser runs again and its error is
  // returned. A successful result therefore holds at least one element, which parse_match and
  // parse_create rely on when they call patterns.back().
  std::vector<typename decltype(item())::value_type> items;
  do {
    auto next = item();
    if (!next) return std::unexpected(std::move(next).error());
    items.push_back(std::move(*next));
  } while (s.eat(TokenKind::kComma));
  return items;
}

ParseResult<std::vector<PathPattern>> parse_pattern_list(ParserState& s) {
  return parse_comma_list(s, [&] { return parse_path_pattern(s); });
}

ParseResult<std::vector<Expr>> parse_guarded_expr_list(ParserState& s) {
  return parse_comma_list(s, [&] { return parse_guarded_expr(s); });
}

// The end of the span is read when this is called, so call it only after the clause's final token
// has been consumed; a token taken later would fall outside the span.
Clause make_clause(Clause::Node node, std::size_t start, const ParserState& s) {
  return Clause{std::move(node), {start, s.last_end()}};
}

ParseResult<Clause> parse_match(ParserState& s) {
  // Taken before OPTIONAL is consumed, so the clause's span includes that keyword.
  const std::size_t start = s.current_start();
  bool optional = false;
  if (s.eat(TokenKind::kOptional)) {
    // MATCH is only looked at here, not consumed, because parse_match_body expects to read it
    // itself.
    if (!s.at(TokenKind::kMatch)) {
      return std::unexpected(
          s.error_here("expected `MATCH` after `OPTIONAL`", ParseErrorKind::kUnexpectedToken));
    }
    optional = true;
  }
  KORVEL_ASSIGN_OR_RETURN(MatchClause match, parse_match_body(s));
  match.optional = optional;
  // Ends with the WHERE expression or the last pattern (a shortestPath wrapper's ")" excluded).
  const std::size_t end = match.where ? match.where->span.end : match.patterns.back().span.end;
  // `match` is moved from on this line, which is why its end had to be worked out first.
  return Clause{std::move(match), {start, end}};
}

ParseResult<ProjectionItem> parse_projection_item(ParserState& s) {
  KORVEL_ASSIGN_OR_RETURN(Expr expr, parse_guarded_expr(s));
  // Copied out before `expr` is moved into the item. The item's own span stays empty until the
  // optional alias has been read.
  const std::size_t start = expr.span.start;
  ProjectionItem item{std::move(expr), std::nullopt, {}};
  if (s.eat(TokenKind::kAs)) {
    KORVEL_ASSIGN_OR_RETURN(item.alias, s.parse_identifier());
  }
  // With an alias the span covers all of `n.age AS a`; without one it ends with the expression.
  item.span = {start, s.last_end()};
  return item;
}

ParseResult<SortItem> parse_sort_item(ParserState& s) {
  KORVEL_ASSIGN_OR_RETURN(Expr expr, parse_guarded_expr(s));
  const std::size_t start = expr.span.start;
  SortItem item{std::move(expr), false, {}};
  if (s.eat(TokenKind::kDesc)) {
    item.descending = true;
  } else {
    // ASC is the default direction, so the result of eat() is ignored: `x` and `x ASC` both leave
    // descending false and differ only in their spans.
    s.eat(TokenKind::kAsc);
  }
  item.span = {start, s.last_end()};
  return item;
}

// After RETURN or WITH: [DISTINCT] items [ORDER BY ...] [SKIP ...] [LIMIT ...].
ParseResult<Projection> parse_projection(ParserState& s) {
  Projection projection;
  projection.distinct = s.eat(TokenKind::kDistinct) != nullptr;
  KORVEL_ASSIGN_OR_RETURN(projection.items,
                          parse_comma_list(s, [&] { return parse_projection_item(s); }));
  // The three tails are each tried once and in this order. In `LIMIT 5 SKIP 2` the SKIP is left
  // unread, and the caller's loop then hands it to parse_clause, which has no case for it and
  // reports an error.
  if (s.eat(TokenKind::kOrder)) {
    KORVEL_TRY(s.expect(TokenKind::kBy));
    KORVEL_ASSIGN_OR_RETURN(projection.order_by,
                            parse_comma_list(s, [&] { return parse_sort_item(s); }));
  }
  if (s.eat(TokenKind::kSkip)) {
    KORVEL_ASSIGN_OR_RETURN(projection.skip, parse_guarded_expr(s));
  }
  if (s.eat(TokenKind::kLimit)) {
    KORVEL_ASSIGN_OR_RETURN(projection.limit, parse_guarded_expr(s));
  }
  return projection;
}

ParseResult<Clause> parse_return(ParserState& s) {
  // Consumes the keyword unchecked: parse_clause has already dispatched on it, so this must be
  // called with RETURN as the current token. The WITH, UNWIND, CREATE, MERGE, SET and REMOVE
  // parsers begin the same way.
  const std::size_t start = s.advance().span.start;
  KORVEL_ASSIGN_OR_RETURN(Projection projection, parse_projection(s));
  return make_clause(ReturnClause{std::move(projection)}, start, s);
}

ParseResult<Clause> parse_with(ParserState& s) {
  const std::size_t start = s.advance().span.start;
  KORVEL_ASSIGN_OR_RETURN(Projection projection, parse_projection(s));
  WithClause with{std::move(projection), std::nullopt};
  // The filter comes after the whole projection, so `WITH n LIMIT 5 WHERE n.x` is accepted, while
  // in `WITH n WHERE n.x LIMIT 5` the LIMIT is left over and fails in parse_clause.
  if (s.eat(TokenKind::kWhere)) {
    KORVEL_ASSIGN_OR_RETURN(with.where, parse_guarded_expr(s));
  }
  return make_clause(std::move(with), start, s);
}

ParseResult<Clause> parse_unwind(ParserState& s) {
  const std::size_t start = s.advance().span.start;
  KORVEL_ASSIGN_OR_RETURN(Expr list, parse_guarded_expr(s));
  // Required here, unlike the optional alias of a projection item: UNWIND has to name the variable
  // it binds.
  KORVEL_TRY(s.expect(TokenKind::kAs));
  KORVEL_ASSIGN_OR_RETURN(Ident variable, s.parse_identifier());
  return make_clause(UnwindClause{std::move(list), std::move(variable)}, start, s);
}

ParseResult<Clause> parse_create(ParserState& s) {
  const std::size_t start = s.advance().span.start;
  KORVEL_ASSIGN_OR_RETURN(std::vector<PathPattern> patterns, parse_pattern_list(s));
  // The end comes from the last pattern instead of last_end(), as in parse_match, and is read
  // before the vector is moved into the clause.
  const std::size_t end = patterns.back().span.end;
  return Clause{CreateClause{std::move(patterns)}, {start, end}};
}

// `variable.key`, with the variable already read.
ParseResult<PropertyRef> parse_property_ref(ParserState& s, Ident variable) {
  s.advance();  // "."
  KORVEL_ASSIGN_OR_RETURN(Ident key, s.parse_identifier());
  // Computed before the return statement, which moves both identifiers away.
  const Span span{variable.span.start, key.span.end};
  return PropertyRef{Expr{Expr::Variable{std::move(variable)}, span}, std::move(key), span};
}

ParseResult<std::vector<Ident>> parse_colon_labels(ParserState& s) {
  // Reads `:A:B` as two labels. With no colon the result is empty and not an error, so callers
  // check for the first colon before calling.
  std::vector<Ident> labels;
  while (s.eat(TokenKind::kColon)) {
    KORVEL_ASSIGN_OR_RETURN(Ident label, s.parse_identifier());
    labels.push_back(std::move(label));
  }
  return labels;
}

// The token after the variable picks the form: `n += m` merges properties, `n = m` replaces them,
// `n.k = v` sets one, and `n:A:B` adds labels. Each branch returns, so `variable` is not used
// again after a branch has moved it.
ParseResult<SetItem> parse_set_item(ParserState& s) {
  KORVEL_ASSIGN_OR_RETURN(Ident variable, s.parse_identifier());
  const std::size_t start = variable.span.start;
  // Reads last_end() when invoked, so each branch calls it only after parsing its value or labels.
  auto finish = [&](auto item) { return SetItem{std::move(item), {start, s.last_end()}}; };
  // `+=` arrives as two tokens, and both are checked before either is consumed. With `n + 1`
  // nothing is taken, and the error at the bottom points at the `+`.
  if (s.at(TokenKind::kPlus) && s.peek_is(1, TokenKind::kEq)) {
    s.advance(), s.advance();
    KORVEL_ASSIGN_OR_RETURN(Expr value, parse_guarded_expr(s));
    return finish(SetItem::MergeProperties{std::move(variable), std::move(value)});
  }
  if (s.eat(TokenKind::kEq)) {
    KORVEL_ASSIGN_OR_RETURN(Expr value, parse_guarded_expr(s));
    return finish(SetItem::ReplaceProperties{std::move(variable), std::move(value)});
  }
  if (s.at(TokenKind::kDot)) {
    KORVEL_ASSIGN_OR_RETURN(PropertyRef target, parse_property_ref(s, std::move(variable)));
    KORVEL_TRY(s.expect(TokenKind::kEq));
    KORVEL_ASSIGN_OR_RETURN(Expr value, parse_guarded_expr(s));
    return finish(SetItem::Property{std::move(target), std::move(value)});
  }
  if (s.at(TokenKind::kColon)) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<Ident> labels, parse_colon_labels(s));
    return finish(SetItem::AddLabels{std::move(variable), std::move(labels)});
  }
  return std::unexpected(s.error_here("expected `.`, `=`, `+=`, or `:` in SET item",
                                      ParseErrorKind::kUnexpectedToken));
}

ParseResult<std::vector<SetItem>> parse_set_items(ParserState& s) {
  return parse_comma_list(s, [&] { return parse_set_item(s); });
}

ParseResult<Clause> parse_merge(ParserState& s) {
  const std::size_t start = s.advance().span.start;
  KORVEL_ASSIGN_OR_RETURN(PathPattern pattern, parse_path_pattern(s));
  MergeClause merge{std::move(pattern), {}};
  // ON actions may repeat and come in either order; they are appended as written, with no merging
  // of two actions of the same kind.
  while (s.eat(TokenKind::kOn)) {
    // ON has already been consumed by the loop condition, so an action's span starts at MATCH or
    // CREATE.
    const std::size_t action_start = s.current_start();
    const Token* kind = s.eat(TokenKind::kMatch);
    if (kind == nullptr) kind = s.eat(TokenKind::kCreate);
    if (kind == nullptr) {
      return std::unexpected(s.error_here("expected `MATCH` or `CREATE` after `ON`",
                                          ParseErrorKind::kUnexpectedToken));
    }
    KORVEL_TRY(s.expect(TokenKind::kSet));
    KORVEL_ASSIGN_OR_RETURN(std::vector<SetItem> items, parse_set_items(s));
    // `kind` is read again after the items have been parsed, so the token it points to has to stay
    // valid while the parser advances. The flag is true for ON CREATE and false for ON MATCH.
    merge.actions.push_back(
        MergeAction{kind->kind == TokenKind::kCreate, std::move(items), {action_start, s.last_end()}});
  }
  // Without actions the clause ends with its pattern, otherwise with the last action. This is read
  // before `merge` is moved.
  const std::size_t end = merge.actions.empty() ? merge.pattern.span.end : merge.actions.back().span.end;
  return Clause{std::move(merge), {start, end}};
}

ParseResult<Clause> parse_set(ParserState& s) {
  const std::size_t start = s.advance().span.start;
  KORVEL_ASSIGN_OR_RETURN(std::vector<SetItem> items, parse_set_items(s));
  return make_clause(SetClause{std::move(items)}, start, s);
}

ParseResult<RemoveItem> parse_remove_item(ParserState& s) {
  KORVEL_ASSIGN_OR_RETURN(Ident variable, s.parse_identifier());
  // Saved first because both branches move `variable` into their result.
  const std::size_t start = variable.span.start;
  if (s.at(TokenKind::kDot)) {
    KORVEL_ASSIGN_OR_RETURN(PropertyRef target, parse_property_ref(s, std::move(variable)));
    return RemoveItem{RemoveItem::Property{std::move(target)}, {start, s.last_end()}};
  }
  if (s.at(TokenKind::kColon)) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<Ident> labels, parse_colon_labels(s));
    return RemoveItem{RemoveItem::Labels{std::move(variable), std::move(labels)},
                      {start, s.last_end()}};
  }
  return std::unexpected(
      s.error_here("expected `.` or `:` in REMOVE item", ParseErrorKind::kUnexpectedToken));
}

ParseResult<Clause> parse_remove(ParserState& s) {
  const std::size_t start = s.advance().span.start;
  KORVEL_ASSIGN_OR_RETURN(std::vector<RemoveItem> items,
                          parse_comma_list(s, [&] { return parse_remove_item(s); }));
  return make_clause(RemoveClause{std::move(items)}, start, s);
}

ParseResult<Clause> parse_delete(ParserState& s) {
  const std::size_t start = s.current_start();
  // DETACH is optional, but once it is read DELETE must follow. The start was taken before it, so
  // the span covers `DETACH DELETE`.
  const bool detach = s.eat(TokenKind::kDetach) != nullptr;
  KORVEL_TRY(s.expect(TokenKind::kDelete));
  KORVEL_ASSIGN_OR_RETURN(std::vector<Expr> exprs, parse_guarded_expr_list(s));
  return make_clause(DeleteClause{std::move(exprs), detach}, start, s);
}

// Body clauses up to and including the closing ")".
ParseResult<std::vector<Clause>> parse_foreach_body(ParserState& s) {
  std::vector<Clause> body;
  while (true) {
    // Tested before parse_clause, which would also fail at the end of input but could only say
    // that a clause keyword was expected, not that the `)` is missing.
    if (s.at_end()) {
      return std::unexpected(
          s.error_here("unterminated FOREACH: expected `)`", ParseErrorKind::kUnexpectedEof));
    }
    // An immediate `)` gives an empty body here; parse_foreach is the one that rejects it, because
    // it knows where the clause began.
    if (s.eat(TokenKind::kRParen)) return body;
    KORVEL_ASSIGN_OR_RETURN(Clause clause, parse_clause(s));
    body.push_back(std::move(clause));
  }
}

ParseResult<Clause> parse_foreach(ParserState& s) {
  const std::size_t start = s.current_start();
  // FOREACH is matched by its text, since the lexer delivers it as an identifier and not as a
  // token kind of its own. CALL and YIELD are matched by text too.
  KORVEL_TRY(s.expect_keyword("FOREACH"));
  KORVEL_TRY(s.expect(TokenKind::kLParen));
  KORVEL_ASSIGN_OR_RETURN(Ident variable, s.parse_identifier());
  KORVEL_TRY(s.expect(TokenKind::kIn));
  KORVEL_ASSIGN_OR_RETURN(Expr list, parse_guarded_expr(s));
  KORVEL_TRY(s.expect(TokenKind::kPipe));
  // Nested bodies count toward the nesting limit, like nested expressions.
  KORVEL_ASSIGN_OR_RETURN(std::vector<Clause> body, s.guarded([&] { return parse_foreach_body(s); }));
  // Checked only after the `)` was consumed, so the error span covers the whole FOREACH.
  if (body.empty()) {
    return std::unexpected(ParseError{"FOREACH body must contain at least one update clause",
                                      std::nullopt, {start, s.last_end()},
                                      ParseErrorKind::kUnexpectedToken});
  }
  return make_clause(ForeachClause{std::move(variable), std::move(list), std::move(body)}, start, s);
}

// Clauses up to UNION or "}" (not consumed).
ParseResult<SingleQuery> parse_subquery_part(ParserState& s) {
  const std::size_t start = s.current_start();
  SingleQuery query;
  while (true) {
    if (s.at_end()) {
      return std::unexpected(
          s.error_here("unterminated CALL subquery: expected `}`", ParseErrorKind::kUnexpectedEof));
    }
    // The stop token is left in place because different callers take it: parse_subquery_body eats
    // UNION to start the next part, and parse_call expects the brace.
    if (s.at(TokenKind::kUnion) || s.at(TokenKind::kRBrace)) break;
    KORVEL_ASSIGN_OR_RETURN(Clause clause, parse_clause(s));
    query.clauses.push_back(std::move(clause));
  }
  // Catches both `CALL { }` and a UNION with nothing after it. The error has an empty span at the
  // point where a clause should have begun.
  if (query.clauses.empty()) {
    return std::unexpected(ParseError{"CALL subquery body must contain at least one clause",
                                      std::nullopt, {start, start}, ParseErrorKind::kUnexpectedToken});
  }
  // Runs from the first clause to the last, so neither the braces nor a UNION keyword is included.
  query.span = {query.clauses.front().span.start, query.clauses.back().span.end};
  return query;
}

ParseResult<Statement> parse_subquery_body(ParserState& s) {
  const std::size_t start = s.current_start();
  Statement body;
  KORVEL_ASSIGN_OR_RETURN(body.first, parse_subquery_part(s));
  while (const Token* union_token = s.eat(TokenKind::kUnion)) {
    // ALL is recorded for each UNION separately, so one body can mix `UNION` and `UNION ALL`.
    const bool all = s.eat(TokenKind::kAll) != nullptr;
    KORVEL_ASSIGN_OR_RETURN(SingleQuery part, parse_subquery_part(s));
    // Starts at the UNION keyword, and is computed before `part` is moved on the next line.
    const Span span{union_token->span.start, part.span.end};
    body.unions.push_back(UnionPart{all, std::move(part), span});
  }
  // A part that parsed stops at UNION or `}`, and the loop has eaten every UNION, so the current
  // token is the closing brace. The span runs up to it, including any space in front.
  body.span = {start, s.current_start()};
  return body;
}

ParseResult<Clause> parse_call(ParserState& s) {
  const std::size_t start = s.current_start();
  KORVEL_TRY(s.expect_keyword("CALL"));
  // A brace means a subquery, anything else a procedure name. The subquery body goes through
  // guarded() so that nested CALL blocks count toward the nesting limit, as FOREACH bodies do.
  if (s.eat(TokenKind::kLBrace)) {
    KORVEL_ASSIGN_OR_RETURN(Statement body, s.guarded([&] { return parse_subquery_body(s); }));
    KORVEL_TRY(s.expect(TokenKind::kRBrace));
    return make_clause(CallSubqueryClause{std::move(body)}, start, s);
  }
  CallProcedureClause call;
  KORVEL_ASSIGN_OR_RETURN(Ident name, s.parse_identifier());
  call.name = std::move(name.name);
  while (s.eat(TokenKind::kDot)) {
    KORVEL_ASSIGN_OR_RETURN(Ident part, s.parse_identifier());
    // Each further part pushes the previous name into the namespace. For `a.b.c` the name is first
    // `a`; then the namespace is `a` and the name `b`; finally the namespace is `a.b` and the name
    // `c`. A name without dots leaves the namespace unset.
    call.namespace_ = call.namespace_ ? *call.namespace_ + "." + call.name : call.name;
    call.name = std::move(part.name);
  }
  if (s.eat(TokenKind::kLParen)) {
    // A comma list needs at least one item, so `()` has to be recognized before asking for one.
    // The parentheses may also be left out entirely, which gives no arguments either.
    if (!s.at(TokenKind::kRParen)) {
      KORVEL_ASSIGN_OR_RETURN(call.args, parse_guarded_expr_list(s));
    }
    KORVEL_TRY(s.expect(TokenKind::kRParen));
  }
  if (s.at_keyword("YIELD")) {
    s.advance();
    // The lambda spells out its return type because its body returns both errors and a plain
    // YieldItem, from which no single type could be deduced.
    KORVEL_ASSIGN_OR_RETURN(call.yields, parse_comma_list(s, [&]() -> ParseResult<YieldItem> {
      KORVEL_ASSIGN_OR_RETURN(Ident column, s.parse_identifier());
      const std::size_t item_start = column.span.start;
      YieldItem item{std::move(column), std::nullopt, {}};
      if (s.eat(TokenKind::kAs)) {
        KORVEL_ASSIGN_OR_RETURN(item.alias, s.parse_identifier());
      }
      item.span = {item_start, s.last_end()};
      return item;
    }));
  }
  return make_clause(std::move(call), start, s);
}

ParseResult<Clause> parse_create_or_schema(ParserState& s) {
  // Only the token after CREATE is inspected and nothing is consumed, so the chosen parser still
  // finds CREATE as its current token. Whatever matches none of these keywords is parsed as a
  // pattern list.
  if (s.peek_is_keyword(1, "INDEX")) return parse_create_index(s);
  if (s.peek_is_keyword(1, "VECTOR")) return parse_create_vector_index(s);
  if (s.peek_is_keyword(1, "FULLTEXT")) return parse_create_fulltext_index(s);
  if (s.peek_is_keyword(1, "CONSTRAINT")) return parse_create_constraint(s);
  return parse_create(s);
}

}  // namespace

ParseResult<MatchClause> parse_match_body(ParserState& s) {
  KORVEL_TRY(s.expect(TokenKind::kMatch));
  // `optional` keeps its default here; parse_match sets it afterwards, since OPTIONAL comes before
  // the part read by this function.
  MatchClause match;
  KORVEL_ASSIGN_OR_RETURN(match.patterns, parse_pattern_list(s));
  if (s.eat(TokenKind::kWhere)) {
    KORVEL_ASSIGN_OR_RETURN(match.where, parse_guarded_expr(s));
  }
  return match;
}

ParseResult<Clause> parse_clause(ParserState& s) {
  // Dispatch consumes nothing: the chosen parser starts on the keyword itself and takes the
  // clause's start position from it.
  const Token* t = s.current();
  if (t == nullptr) {
    return std::unexpected(s.error_here("expected a clause keyword", ParseErrorKind::kUnexpectedEof));
  }
  switch (t->kind) {
    case TokenKind::kMatch:
    case TokenKind::kOptional: return parse_match(s);
    case TokenKind::kReturn: return parse_return(s);
    case TokenKind::kWith: return parse_with(s);
    case TokenKind::kUnwind: return parse_unwind(s);
    case TokenKind::kCreate: return parse_create_or_schema(s);
    case TokenKind::kMerge: return parse_merge(s);
    case TokenKind::kSet: return parse_set(s);
    case TokenKind::kDelete:
    case TokenKind::kDetach: return parse_delete(s);
    case TokenKind::kRemove: return parse_remove(s);
    // These statement words are not token kinds, so they are compared by text. Any other
    // identifier falls out of the switch to the error below.
    case TokenKind::kIdentifier:
      if (s.at_keyword("SHOW")) return parse_show(s);
      if (s.at_keyword("DROP")) {
        // Everything but `DROP VECTOR` goes to parse_drop_index, so that function also has to
        // report a DROP followed by something unexpected.
        return s.peek_is_keyword(1, "VECTOR") ? parse_drop_vector_index(s) : parse_drop_index(s);
      }
      if (s.at_keyword("CALL")) return parse_call(s);
      if (s.at_keyword("FOREACH")) return parse_foreach(s);
      break;
    default: break;
  }
  // The message shows the token's kind, not its text, so a misspelled keyword is reported as an
  // identifier.
  return std::unexpected(
      s.error_here(fmt::format("expected a clause keyword, found `{}`", display_text(t->kind)),
                   ParseErrorKind::kUnexpectedToken));
}

ParseResult<SingleQuery> parse_statement(ParserState& s) {
  SingleQuery query;
  // UNION ends the query without being consumed, which leaves joining the parts to the caller.
  while (!s.at_end() && !s.at(TokenKind::kSemicolon) && !s.at(TokenKind::kUnion)) {
    KORVEL_ASSIGN_OR_RETURN(Clause clause, parse_clause(s));
    query.clauses.push_back(std::move(clause));
  }
  // Reached for empty input and for input that begins with `;` or UNION.
  if (query.clauses.empty()) {
    const std::size_t p = s.current_start();
    return std::unexpected(
        ParseError{"query has no clauses", std::nullopt, {p, p}, ParseErrorKind::kUnexpectedEof});
  }
  // Takes a run such as `;;` and then stops; anything after it is left for the caller to accept or
  // reject. The semicolons stay outside the query's span.
  while (s.eat(TokenKind::kSemicolon)) {
  }
  query.span = {query.clauses.front().span.start, query.clauses.back().span.end};
  return query;
}

}  // namespace korvel::cypher
