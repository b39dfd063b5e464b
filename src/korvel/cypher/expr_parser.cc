// Expressions: precedence climbing for the operators, then one operand with its postfix forms.
#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "korvel/base/result.h"
#include "korvel/cypher/grammar_internal.h"

namespace korvel::cypher {
namespace {

// Binding powers; a higher number binds tighter. The predicates (IN, STARTS WITH, ENDS WITH,
// CONTAINS, =~, IS [NOT] NULL) bind tighter than the comparisons, so `a = b IS NULL` tests b; `^`
// groups to the left, and a prefix minus binds tighter still, so `-3 ^ 2` squares -3.
constexpr int kOrPower = 1;
constexpr int kXorPower = 3;
constexpr int kAndPower = 5;
// The operand of NOT is parsed with the comparisons' own power, so `NOT a = b` negates the whole
// comparison, while the looser AND stays outside: `NOT a AND b` is `(NOT a) AND b`.
constexpr int kNotOperandPower = 7;
constexpr int kComparisonPower = 7;
constexpr int kPredicatePower = 8;
constexpr int kAdditivePower = 10;
constexpr int kMultiplicativePower = 12;
constexpr int kPowPower = 14;
// One above kPowPower, so no infix operator is taken into the operand of a prefix minus. Postfix
// forms still are, because parse_primary reads them: `-a.b` negates a.b.
constexpr int kNegOperandPower = 15;

struct InfixOperator {
  BinaryOp op;
  // Used twice by parse_expr: the operator is taken when this is at least `min_bp`, and its right
  // operand is parsed with this plus one.
  int power;
};

// Maps a token to its operator and power. An empty result does not mean the expression ends: IS,
// IN, STARTS, ENDS and CONTAINS build nodes of their own, and parse_expr tests for them
// separately.
std::optional<InfixOperator> binary_operator(TokenKind kind) {
  switch (kind) {
    case TokenKind::kOr: return InfixOperator{BinaryOp::kOr, kOrPower};
    case TokenKind::kXor: return InfixOperator{BinaryOp::kXor, kXorPower};
    case TokenKind::kAnd: return InfixOperator{BinaryOp::kAnd, kAndPower};
    case TokenKind::kEq: return InfixOperator{BinaryOp::kEq, kComparisonPower};
    case TokenKind::kNe: return InfixOperator{BinaryOp::kNe, kComparisonPower};
    case TokenKind::kLt: return InfixOperator{BinaryOp::kLt, kComparisonPower};
    case TokenKind::kGt: return InfixOperator{BinaryOp::kGt, kComparisonPower};
    case TokenKind::kLe: return InfixOperator{BinaryOp::kLe, kComparisonPower};
    case TokenKind::kGe: return InfixOperator{BinaryOp::kGe, kComparisonPower};
    case TokenKind::kRegexMatch: return InfixOperator{BinaryOp::kRegexMatch, kPredicatePower};
    case TokenKind::kPlus: return InfixOperator{BinaryOp::kAdd, kAdditivePower};
    case TokenKind::kMinus: return InfixOperator{BinaryOp::kSub, kAdditivePower};
    case TokenKind::kStar: return InfixOperator{BinaryOp::kMul, kMultiplicativePower};
    case TokenKind::kSlash: return InfixOperator{BinaryOp::kDiv, kMultiplicativePower};
    case TokenKind::kPercent: return InfixOperator{BinaryOp::kMod, kMultiplicativePower};
    case TokenKind::kCaret: return InfixOperator{BinaryOp::kPow, kPowPower};
    default: return std::nullopt;
  }
}

// Expects `a` to begin no later than `b` ends in the source; nothing here reorders the two.
Span join(const Span& a, const Span& b) { return {a.start, b.end}; }

// The operators that chain, as in `a < b < c`. `=~` is left out, so `a =~ b =~ c` simply groups to
// the left.
bool is_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::kEq:
    case BinaryOp::kNe:
    case BinaryOp::kLt:
    case BinaryOp::kGt:
    case BinaryOp::kLe:
    case BinaryOp::kGe: return true;
    default: return false;
  }
}

// The right operand of the last comparison of a chain: `left` is that comparison, or the AND that
// joined it to the comparisons before it.
const Expr& last_comparison_right(const Expr& left) {
  // `left` must be a comparison, or an AND whose right side is one, since both casts go unchecked
  // here. parse_expr guarantees that by calling this only while `comparison_chain` is set.
  const auto& binary = left.as<Expr::Binary>();
  if (binary.op == BinaryOp::kAnd) return *binary.right->as<Expr::Binary>().right;
  return *binary.right;
}

// The height of `op` applied to `left` (of height `left_height`) and a right operand of height
// `right_height`. A left operand of the same operator continues a flat chain, which every walk
// follows in a loop: only a change of operator or a right operand adds a level.
std::size_t chain_height(const Expr& left, BinaryOp op, std::size_t left_height,
                         std::size_t right_height) {
  // With operands of height 1, `a + b` gives max(1 + 1, 1 + 1) = 2, and adding `+ c` gives max(2,
  // 2) = 2 again. For `a * b + c` the operator changes, so the left side adds a level: max(2 + 1,
  // 1 + 1) = 3.
  const bool same_chain = left.is<Expr::Binary>() && left.as<Expr::Binary>().op == op;
  return std::max(same_chain ? left_height : left_height + 1, right_height + 1);
}

Expr make_binary(BinaryOp op, Expr left, Expr right) {
  // The span is taken before the operands are moved into the node on the next line.
  const Span span = join(left.span, right.span);
  return Expr{Expr::Binary{op, std::move(left), std::move(right)}, span};
}

// A comma-separated list of guarded expressions (at least one).
ParseResult<std::vector<Expr>> parse_expr_list(ParserState& s) {
  // Each item reports its height through parse_guarded_expr, so the scope around the list learns
  // the tallest. After a comma another item is required: `[1, ]` fails at the bracket.
  std::vector<Expr> items;
  do {
    KORVEL_ASSIGN_OR_RETURN(Expr item, parse_guarded_expr(s));
    items.push_back(std::move(item));
  } while (s.eat(TokenKind::kComma));
  return items;
}

// "(" name IN: the start of a list quantifier's parenthesised part.
bool at_quantifier_start(const ParserState& s) {
  // Looks ahead without consuming anything; the current token must be the parenthesis, so the
  // quantifier's name has to be consumed beforehand. `any(x IN xs)` matches too and then fails for
  // want of WHERE, rather than becoming a function call.
  return s.at(TokenKind::kLParen) && s.peek_is_name(1) && s.peek_is(2, TokenKind::kIn);
}

// After "(": is this a pattern rather than a parenthesised expression?
// Whether the labels from token `i` on are followed by what a node pattern holds next (its
// properties or its end): `(n:L OR n.i > 1)` is a parenthesised label test, `(n:L)` a pattern.
bool labels_end_a_node(const ParserState& s, std::size_t i) {
  // Each round steps over a separator and its label name. For `(n:A|B)`, starting at 2, `i` goes
  // to 4 and then 6, where the closing parenthesis confirms a pattern; for `(n:L OR ...)` it stops
  // at 4 on OR, and the text is an expression.
  while (s.peek_is(i, TokenKind::kColon) || s.peek_is(i, TokenKind::kPipe)) {
    if (!s.peek_is_name(i + 1)) return true;  // no label name: the pattern parser says what is wrong
    i += 2;
  }
  return s.peek_is(i, TokenKind::kRParen) || s.peek_is(i, TokenKind::kLBrace) || s.peek_is(i, TokenKind::kParameter);
}

// Called with the opening parenthesis as the current token, so index 1 is the first token inside
// it. Nothing is consumed, which leaves either reading open to the caller.
bool at_pattern_start(const ParserState& s) {
  auto is_dash = [&](std::size_t i) {
    return s.peek_is(i, TokenKind::kMinus) || s.peek_is(i, TokenKind::kArrowLeft);
  };
  if (s.peek_is(1, TokenKind::kColon)) return true;
  if (s.peek_is_name(1) && s.peek_is(2, TokenKind::kColon)) return labels_end_a_node(s, 2);
  if (s.peek_is_name(1) && s.peek_is(2, TokenKind::kLBrace)) return true;
  // Empty parentheses count only when a relationship follows. A lone `()` is left to the
  // expression path, which reports that an expression is missing.
  if (s.peek_is(1, TokenKind::kRParen) && is_dash(2)) return true;
  // `(n)` alone is a parenthesised variable; only the dash or left arrow after it makes it the
  // first node of a path.
  return s.peek_is_name(1) && s.peek_is(2, TokenKind::kRParen) && is_dash(3);
}

// Compares without regard to case. ALL also has a token kind of its own, which parse_operand
// handles before any name is looked up here.
std::optional<Quantifier> quantifier_named(std::string_view name) {
  if (equals_ignore_ascii_case(name, "all")) return Quantifier::kAll;
  if (equals_ignore_ascii_case(name, "any")) return Quantifier::kAny;
  if (equals_ignore_ascii_case(name, "none")) return Quantifier::kNone;
  if (equals_ignore_ascii_case(name, "single")) return Quantifier::kSingle;
  return std::nullopt;
}

// The quantifier's name is already consumed, so `start` carries its position in and the span
// covers the whole form. The list ends at WHERE because parse_expr knows no operator of that kind
// and leaves the token unread.
ParseResult<Expr> parse_list_quantifier(ParserState& s, Quantifier kind, std::size_t start) {
  KORVEL_TRY(s.expect(TokenKind::kLParen));
  KORVEL_ASSIGN_OR_RETURN(Ident variable, s.parse_identifier());
  KORVEL_TRY(s.expect(TokenKind::kIn));
  KORVEL_ASSIGN_OR_RETURN(Expr list, parse_guarded_expr(s));
  KORVEL_TRY(s.expect_in(TokenKind::kWhere, "list quantifier requires a WHERE predicate"));
  KORVEL_ASSIGN_OR_RETURN(Expr predicate, parse_guarded_expr(s));
  KORVEL_ASSIGN_OR_RETURN(const Token* close, s.expect_in(TokenKind::kRParen, "list quantifier"));
  return Expr{Expr::ListQuantifier{kind, std::move(variable), std::move(list), std::move(predicate)},
              {start, close->span.end}};
}

// What stands between the parentheses is read as a pattern and not as an argument list, so this
// form never reaches parse_function_call.
ParseResult<Expr> parse_exists_pattern(ParserState& s, const Ident& name) {
  KORVEL_TRY(s.expect(TokenKind::kLParen));
  KORVEL_ASSIGN_OR_RETURN(PatternElement pattern, parse_pattern_element(s));
  KORVEL_ASSIGN_OR_RETURN(const Token* close, s.expect(TokenKind::kRParen));
  return Expr{Expr::ExistsPattern{std::move(pattern)}, {name.span.start, close->span.end}};
}

// Accepts a body that starts with MATCH, or bare patterns separated by commas with an optional
// WHERE; both end up in the same MatchClause.
ParseResult<MatchClause> parse_exists_body(ParserState& s) {
  if (s.at(TokenKind::kMatch)) return parse_match_body(s);
  MatchClause body;
  do {
    KORVEL_ASSIGN_OR_RETURN(PathPattern pattern, parse_path_pattern(s));
    body.patterns.push_back(std::move(pattern));
  } while (s.eat(TokenKind::kComma));
  if (s.eat(TokenKind::kWhere)) {
    KORVEL_ASSIGN_OR_RETURN(Expr where, parse_guarded_expr(s));
    body.where = std::move(where);
  }
  return body;
}

ParseResult<Expr> parse_exists_subquery(ParserState& s, const Ident& name) {
  KORVEL_TRY(s.expect(TokenKind::kLBrace));
  // A subquery body holds patterns and expressions of its own: it counts as one nesting level.
  KORVEL_ASSIGN_OR_RETURN(MatchClause body, s.guarded([&] { return parse_exists_body(s); }));
  KORVEL_ASSIGN_OR_RETURN(const Token* close, s.expect(TokenKind::kRBrace));
  // Whichever form the body took, the clause inside EXISTS is stored as not optional.
  body.optional = false;
  return Expr{Expr::ExistsSubquery{std::move(body)}, {name.span.start, close->span.end}};
}

ParseResult<Expr> parse_function_call(ParserState& s, std::vector<Ident> name) {
  // Needs at least one name part, and must be computed before `name` is moved into the call.
  const Span name_span = join(name.front().span, name.back().span);
  s.advance();  // "("
  Expr::FunctionCall call{std::move(name), name_span, {}, false};
  call.distinct = s.eat(TokenKind::kDistinct) != nullptr;
  // A star directly before the closing parenthesis becomes the single argument without going
  // through parse_guarded_expr, so it reports no child height. Any other star is left to
  // parse_expr_list.
  if (s.at(TokenKind::kStar) && s.peek_is(1, TokenKind::kRParen)) {
    const Token& star = s.advance();
    call.args.emplace_back(Expr::Star{}, star.span);
  } else if (!s.at(TokenKind::kRParen)) {
    KORVEL_ASSIGN_OR_RETURN(call.args, parse_expr_list(s));
  }
  KORVEL_ASSIGN_OR_RETURN(const Token* close,
                          s.expect_in(TokenKind::kRParen, "function call arguments"));
  return Expr{std::move(call), {name_span.start, close->span.end}};
}

// An identifier in operand position: EXISTS forms, quantifiers, function calls, variables and
// dotted property chains.
ParseResult<Expr> parse_name_primary_inner(ParserState& s, std::size_t& chain_height) {
  // `chain_height` is written only when the result is a variable or property chain. For every
  // other form it keeps the caller's 0, and the height then follows from the children that were
  // reported.
  KORVEL_ASSIGN_OR_RETURN(Ident first, s.parse_identifier());
  // The word is special only before a parenthesis or a brace. Otherwise it goes on as a plain
  // name, so `exists.x` is a property of a variable called exists.
  if (equals_ignore_ascii_case(first.name, "exists")) {
    if (s.at(TokenKind::kLParen)) return parse_exists_pattern(s, first);
    if (s.at(TokenKind::kLBrace)) return parse_exists_subquery(s, first);
  }
  std::vector<Ident> parts;
  parts.push_back(std::move(first));
  while (s.eat(TokenKind::kDot)) {
    KORVEL_ASSIGN_OR_RETURN(Ident part, s.parse_identifier());
    parts.push_back(std::move(part));
    // Refused before the property chain is built: a tree past the limit is never made.
    KORVEL_TRY(s.set_result_height(parts.size()));
  }
  // Only an undotted name can be a quantifier; `a.any(x IN xs)` goes on to become a call of the
  // dotted name a.any.
  if (parts.size() == 1) {
    if (auto kind = quantifier_named(parts[0].name); kind && at_quantifier_start(s)) {
      return parse_list_quantifier(s, *kind, parts[0].span.start);
    }
  }
  // Dots are collected before this test because the parenthesis decides what they mean: `a.b(c)`
  // calls a function named a.b, while `a.b` alone reads a property.
  if (s.at(TokenKind::kLParen)) return parse_function_call(s, std::move(parts));

  // a.b.c is the property c of the property b of the variable a.
  chain_height = parts.size();
  // Copied out first, since the next line moves parts[0] away and each later span still starts
  // here.
  const Span first_span = parts[0].span;
  Expr expr{Expr::Variable{std::move(parts[0])}, first_span};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const Span span{first_span.start, parts[i].span.end};
    expr = Expr{Expr::Property{std::move(expr), std::move(parts[i])}, span};
  }
  return expr;
}

// Takes the larger of two heights: `a.b.c` has a chain of 3 and no children, so 3; `f(x + 1)` has
// chain height 0 and a child of height 2, so 3 as well.
ParseResult<Expr> parse_name_primary(ParserState& s) {
  ParserState::CompoundScope scope(s);
  std::size_t chain_height = 0;
  KORVEL_ASSIGN_OR_RETURN(Expr expr, parse_name_primary_inner(s, chain_height));
  KORVEL_TRY(s.set_result_height(std::max(chain_height, scope.children_height() + 1)));
  return expr;
}

// Starts just after the bracket. Anything but a parenthesis must be the path variable and its
// equals sign; the projection after the bar is required, whereas WHERE may be missing.
ParseResult<Expr> parse_pattern_comprehension(ParserState& s, const Token& open) {
  std::optional<Ident> path_variable;
  if (!s.at(TokenKind::kLParen)) {
    KORVEL_ASSIGN_OR_RETURN(Ident name, s.parse_identifier());
    KORVEL_TRY(s.expect(TokenKind::kEq));
    path_variable = std::move(name);
  }
  KORVEL_ASSIGN_OR_RETURN(PatternElement pattern, parse_pattern_element(s));
  std::optional<Box<Expr>> where;
  if (s.eat(TokenKind::kWhere)) {
    KORVEL_ASSIGN_OR_RETURN(Expr filter, parse_guarded_expr(s));
    where = std::move(filter);
  }
  KORVEL_TRY(s.expect(TokenKind::kPipe));
  KORVEL_ASSIGN_OR_RETURN(Expr projection, parse_guarded_expr(s));
  KORVEL_ASSIGN_OR_RETURN(const Token* close, s.expect(TokenKind::kRBracket));
  return Expr{Expr::PatternComprehension{std::move(pattern), std::move(where), std::move(projection),
                                         std::move(path_variable)},
              {open.span.start, close->span.end}};
}

// The opening bracket is already consumed and comes in for the span. The first test lets `[]`
// through as an empty list, since parse_expr_list requires at least one item.
ParseResult<Expr> parse_list_literal(ParserState& s, const Token& open) {
  Expr::ListLiteral list;
  if (!s.at(TokenKind::kRBracket)) {
    KORVEL_ASSIGN_OR_RETURN(list.items, parse_expr_list(s));
  }
  KORVEL_ASSIGN_OR_RETURN(const Token* close, s.expect_in(TokenKind::kRBracket, "list literal"));
  return Expr{std::move(list), {open.span.start, close->span.end}};
}

ParseResult<Expr> parse_bracket_primary(ParserState& s) {
  const Token& open = s.advance();  // "["
  if (s.at(TokenKind::kLParen) ||
      (s.peek_is_name(0) && s.peek_is(1, TokenKind::kEq) && s.peek_is(2, TokenKind::kLParen))) {
    // "[(" and "[p = (" start a pattern comprehension, or a list whose first element is
    // parenthesised or compared with one, as in [(1), 2] and [x = (1)]. The comprehension is
    // tried first; when it fails, the list. Of two failures the one that read further is
    // reported, the comprehension's on a tie.
    const ParserState::Mark start = s.mark();
    auto comprehension = parse_pattern_comprehension(s, open);
    // The order of the tests matters: the rewind happens only after a failure that may be retried.
    // Running into the recursion limit is final, and so is a refused rewind; in both cases the
    // comprehension's own error is returned.
    if (comprehension || comprehension.error().kind == ParseErrorKind::kRecursionLimit ||
        !s.rewind(start)) {
      return comprehension;
    }
    auto list = parse_list_literal(s, open);
    if (list || list.error().span.start > comprehension.error().span.start) return list;
    return comprehension;
  }
  // `[x IN xs]` is taken as a comprehension with neither filter nor projection, not as a list
  // holding one membership test. In `[(x IN xs)]` the parenthesis leads to the branch above
  // instead.
  if (s.peek_is_name(0) && s.peek_is(1, TokenKind::kIn)) {
    KORVEL_ASSIGN_OR_RETURN(Ident variable, s.parse_identifier());
    s.advance();  // IN
    KORVEL_ASSIGN_OR_RETURN(Expr list, parse_guarded_expr(s));
    Expr::ListComprehension comprehension{std::move(variable), std::move(list), std::nullopt,
                                          std::nullopt};
    if (s.eat(TokenKind::kWhere)) {
      KORVEL_ASSIGN_OR_RETURN(Expr filter, parse_guarded_expr(s));
      comprehension.where = std::move(filter);
    }
    if (s.eat(TokenKind::kPipe)) {
      KORVEL_ASSIGN_OR_RETURN(Expr projection, parse_guarded_expr(s));
      comprehension.projection = std::move(projection);
    }
    KORVEL_ASSIGN_OR_RETURN(const Token* close, s.expect(TokenKind::kRBracket));
    return Expr{std::move(comprehension), {open.span.start, close->span.end}};
  }
  return parse_list_literal(s, open);
}

ParseResult<Expr> parse_case(ParserState& s) {
  const Token& case_token = s.advance();
  Expr::Case result;
  // An expression between CASE and the first WHEN is the subject the arms refer to; without it the
  // operand stays empty and each WHEN carries its own condition.
  if (!s.at(TokenKind::kWhen)) {
    KORVEL_ASSIGN_OR_RETURN(Expr subject, parse_guarded_expr(s));
    result.operand = std::move(subject);
  }
  while (const Token* when = s.eat(TokenKind::kWhen)) {
    KORVEL_ASSIGN_OR_RETURN(Expr condition, parse_guarded_expr(s));
    KORVEL_TRY(s.expect(TokenKind::kThen));
    KORVEL_ASSIGN_OR_RETURN(Expr value, parse_guarded_expr(s));
    // Measured from the WHEN token to the end of the value, and taken before the value is moved
    // into the arm.
    const Span arm_span{when->span.start, value.span.end};
    result.arms.push_back(Expr::CaseArm{std::move(condition), std::move(value), arm_span});
  }
  // Reached by input such as `CASE x END`. The error points at the CASE token, because the token
  // now current is not the cause.
  if (result.arms.empty()) {
    return std::unexpected(ParseError{"CASE must have at least one WHEN branch", std::nullopt,
                                      case_token.span, ParseErrorKind::kUnexpectedToken});
  }
  if (s.eat(TokenKind::kElse)) {
    KORVEL_ASSIGN_OR_RETURN(Expr otherwise, parse_guarded_expr(s));
    result.otherwise = std::move(otherwise);
  }
  KORVEL_ASSIGN_OR_RETURN(const Token* end, s.expect_in(TokenKind::kEnd, "CASE expression"));
  return Expr{std::move(result), {case_token.span.start, end->span.end}};
}

// Tells running out of input apart from meeting a wrong token, so a caller can recognise an
// incomplete query by the error kind.
ParseError no_expression_error(const ParserState& s) {
  const Token* t = s.current();
  if (t == nullptr) return s.error_here("expected expression", ParseErrorKind::kUnexpectedEof);
  return s.error_here(fmt::format("expected expression, found `{}`", display_text(t->kind)),
                      ParseErrorKind::kUnexpectedToken);
}

// A form whose children are guarded expressions: one level above the tallest of them.
template <class F>
ParseResult<Expr> parse_compound(ParserState& s, F&& parse) {
  // The scope must be open before `parse` runs, since it collects the heights that
  // parse_guarded_expr reports meanwhile. Expressions read without that function would not be
  // counted.
  ParserState::CompoundScope scope(s);
  KORVEL_ASSIGN_OR_RETURN(Expr expr, parse());
  KORVEL_TRY(s.set_result_height(scope.children_height() + 1));
  return expr;
}

// For operands made of exactly one token. `node` is built by the caller while that token is still
// current; the token is consumed here.
ParseResult<Expr> leaf(ParserState& s, Expr::Node node) {
  const Span span = s.advance().span;
  KORVEL_TRY(s.set_result_height(1));
  return Expr{std::move(node), span};
}

// `(n:A)` alone, with no relationship and no properties, is the label test `n:A` in parentheses.
bool is_label_test(const PatternElement& pattern) {
  // label_test_of relies on this check: it dereferences the variable and, after its loop, the
  // combined result, which stays empty when there are no labels. Nodes with `any_label` set remain
  // patterns, because that function joins labels with AND.
  const NodePattern& n = pattern.start;
  return pattern.steps.empty() && n.variable && !n.labels.empty() && !n.any_label &&
         std::holds_alternative<NoProperties>(n.properties);
}

// The form parse_label_test gives for the same text.
ParseResult<Expr> label_test_of(ParserState& s, NodePattern node) {
  // `(n:A:B)` becomes two label test calls joined by AND, each with its own copy of the variable.
  // The copies are one node each and, unlike those in parse_label_test, are not charged to the
  // budget.
  const Ident& v = *node.variable;
  std::optional<Expr> combined;
  std::size_t height = 1;
  for (Ident& label : node.labels) {
    // Kept apart because the label's name is moved into the literal while the span is still needed
    // for the argument, the function name and the call.
    const Span label_span = label.span;
    std::vector<Expr> args;
    args.emplace_back(Expr::Variable{v}, v.span);
    args.emplace_back(Expr::Literal{std::move(label.name)}, label_span);
    Expr call{Expr::FunctionCall{{Ident{std::string(kLabelTestFunction), label_span, false}}, label_span,
                                 std::move(args), false},
              Span{v.span.start, label_span.end}};
    if (combined) {
      height = chain_height(*combined, BinaryOp::kAnd, height, 2);
      combined = make_binary(BinaryOp::kAnd, std::move(*combined), std::move(call));
    } else {
      height = 2;
      combined = std::move(call);
    }
  }
  KORVEL_TRY(s.set_result_height(height));
  return std::move(*combined);
}

// One operand without its postfix forms; records its height.
ParseResult<Expr> parse_operand(ParserState& s) {
  // Dispatches on the current token alone, with further lookahead only for parentheses and ALL.
  // Each successful path leaves the operand's height in the state, where parse_primary reads it
  // straight after.
  const Token* t = s.current();
  if (t == nullptr) return std::unexpected(no_expression_error(s));
  switch (t->kind) {
    case TokenKind::kInteger: {
      // Read before take_integer consumes the token, because the node is built afterwards.
      const Span span = t->span;
      KORVEL_ASSIGN_OR_RETURN(std::int64_t value, s.take_integer());
      KORVEL_TRY(s.set_result_height(1));
      return Expr{Expr::Literal{value}, span};
    }
    case TokenKind::kFloat: return leaf(s, Expr::Literal{t->number()});
    case TokenKind::kString: return leaf(s, Expr::Literal{t->text()});
    case TokenKind::kTrue: return leaf(s, Expr::Literal{true});
    case TokenKind::kFalse: return leaf(s, Expr::Literal{false});
    case TokenKind::kNull: return leaf(s, Expr::Literal{NullValue{}});
    case TokenKind::kParameter: return leaf(s, Expr::Parameter{t->text()});
    // A star is an operand only in this position. After a left operand parse_expr sees the same
    // token as multiplication.
    case TokenKind::kStar: return leaf(s, Expr::Star{});
    case TokenKind::kLParen: {
      // The pattern reading has to be ruled out before the parenthesis is consumed, as both
      // at_pattern_start and parse_pattern_element begin at it.
      if (at_pattern_start(s)) {
        return parse_compound(s, [&]() -> ParseResult<Expr> {
          KORVEL_ASSIGN_OR_RETURN(PatternElement pattern, parse_pattern_element(s));
          const Span span = pattern.span;
          if (is_label_test(pattern)) return label_test_of(s, std::move(pattern.start));
          return Expr{Expr::ExistsPattern{std::move(pattern)}, span};
        });
      }
      s.advance();
      KORVEL_ASSIGN_OR_RETURN(Expr inner, parse_guarded_expr(s));
      KORVEL_TRY(s.expect(TokenKind::kRParen));
      return inner;  // the parentheses make no node; the inner height stands
    }
    case TokenKind::kLBracket: return parse_compound(s, [&] { return parse_bracket_primary(s); });
    case TokenKind::kLBrace:
      return parse_compound(s, [&]() -> ParseResult<Expr> {
        KORVEL_ASSIGN_OR_RETURN(MapLiteralBody map, parse_map_literal(s));
        return Expr{Expr::MapLiteral{std::move(map.entries)}, map.span};
      });
    case TokenKind::kCase: return parse_compound(s, [&] { return parse_case(s); });
    case TokenKind::kAll: {
      // ALL without a parenthesis gets the general error for a missing expression; with one, the
      // more specific message below.
      if (!s.peek_is(1, TokenKind::kLParen)) break;
      const Token& all = s.advance();
      // ALL has been consumed by now, so the parenthesis is the current token, as
      // at_quantifier_start expects.
      if (at_quantifier_start(s)) {
        return parse_compound(
            s, [&] { return parse_list_quantifier(s, Quantifier::kAll, all.span.start); });
      }
      return std::unexpected(ParseError{
          "ALL is only valid here as a list quantifier, e.g. `all(x IN list WHERE ...)`",
          std::nullopt, all.span, ParseErrorKind::kUnexpectedToken});
    }
    case TokenKind::kIdentifier:
    case TokenKind::kQuotedIdentifier: return parse_name_primary(s);
    default: break;
  }
  return std::unexpected(no_expression_error(s));
}

// expr:A:B becomes __label_eq(expr, 'A') AND __label_eq(expr, 'B'). `height` is that of `base`
// on entry and of the result on return.
ParseResult<Expr> parse_label_test(ParserState& s, Expr base, std::size_t& height) {
  // Takes all labels of one run at once. With `n` of height 1, `n:A` has height 2; `n:A:B` has
  // max(2 + 1, 2 + 1) = 3, and further labels stay at 3 because they extend the same AND chain.
  KORVEL_ASSIGN_OR_RETURN(LabelList list, parse_label_list(s, /*allow_bar=*/false));
  // Checked before copying: the copies of one test can never exceed what is left of the budget.
  const std::size_t base_nodes = count_expr_nodes(base);
  // Dividing instead of multiplying keeps the product below from overflowing. When the copies
  // alone would exceed the whole budget, one more than the budget is charged in place of the true
  // count.
  if (list.labels.size() > kMaxCopiedExpressionNodes / base_nodes) {
    KORVEL_TRY(s.charge_copied_nodes(kMaxCopiedExpressionNodes + 1));
  }
  // Each label gets its own copy of the base: a base of 3 nodes tested for 4 labels is charged 12.
  KORVEL_TRY(s.charge_copied_nodes(base_nodes * list.labels.size()));
  const std::size_t call_height = height + 1;
  std::optional<Expr> combined;
  for (Ident& label : list.labels) {
    const Span label_span = label.span;
    // Every call's span begins at the base, so for `n:A:B` the second call covers the text from n
    // through B.
    const Span call_span{base.span.start, label_span.end};
    std::vector<Expr> args;
    args.push_back(clone_expr(base));
    args.emplace_back(Expr::Literal{std::move(label.name)}, label_span);
    Expr call{Expr::FunctionCall{{Ident{std::string(kLabelTestFunction), label_span, false}},
                                 label_span, std::move(args), false},
              call_span};
    if (combined) {
      height = chain_height(*combined, BinaryOp::kAnd, height, call_height);
      combined = make_binary(BinaryOp::kAnd, std::move(*combined), std::move(call));
    } else {
      height = call_height;
      combined = std::move(call);
    }
    // Checked for each label, so a result that grows past the limit is refused before the next
    // copy is made.
    KORVEL_TRY(s.set_result_height(height));
  }
  return std::move(*combined);
}

// Reads `[i]` as an index and `[a..b]`, `[a..]`, `[..b]` and `[..]` as slices, with a missing
// bound left empty.
ParseResult<Expr> parse_subscript(ParserState& s, Expr base) {
  s.advance();  // "["
  std::optional<Box<Expr>> from;
  if (!s.at(TokenKind::kDotDot)) {
    KORVEL_ASSIGN_OR_RETURN(Expr lower, parse_guarded_expr(s));
    from = std::move(lower);
  }
  if (s.eat(TokenKind::kDotDot)) {
    std::optional<Box<Expr>> to;
    if (!s.at(TokenKind::kRBracket)) {
      KORVEL_ASSIGN_OR_RETURN(Expr upper, parse_guarded_expr(s));
      to = std::move(upper);
    }
    KORVEL_ASSIGN_OR_RETURN(const Token* close, s.expect(TokenKind::kRBracket));
    const Span span{base.span.start, close->span.end};
    return Expr{Expr::Slice{std::move(base), std::move(from), std::move(to)}, span};
  }
  KORVEL_ASSIGN_OR_RETURN(const Token* close, s.expect(TokenKind::kRBracket));
  const Span span{base.span.start, close->span.end};
  // `from` is set here: it stays empty only when the first token was `..`, and then the slice
  // branch has already returned.
  return Expr{Expr::Index{std::move(base), std::move(**from)}, span};
}

// A minus sign, then 9223372036854775808 and nothing that would apply to the literal before the
// sign does (a property, a subscript, a label test): the smallest integer, written as a literal.
bool at_smallest_integer(const ParserState& s) {
  // The magnitude is one more than the largest 64-bit signed integer, so it has no positive
  // literal to negate. A postfix form after it rules this out, as in `-9223372036854775808.x`,
  // where the minus would apply to the property.
  const Token* literal = s.peek(1);
  return s.at(TokenKind::kMinus) && literal != nullptr && literal->is_min_integer_magnitude() &&
         !s.peek_is(2, TokenKind::kDot) && !s.peek_is(2, TokenKind::kLBracket) && !s.peek_is(2, TokenKind::kColon);
}

}  // namespace

// The way into any nested expression. The guard counts the nesting depth, and on success the
// height is reported to the enclosing scope; it also stays in the state for callers such as
// parse_expr that read it next.
ParseResult<Expr> parse_guarded_expr(ParserState& s, int min_bp) {
  auto expr = s.guarded([&] { return parse_expr(s, min_bp); });
  if (expr) s.note_child_height(s.result_height());
  return expr;
}

ParseResult<Expr> parse_primary(ParserState& s) {
  KORVEL_ASSIGN_OR_RETURN(Expr expr, parse_operand(s));
  std::size_t height = s.result_height();
  // Each round wraps what has been read so far. In `a.b[0].c` the operand `a.b` has height 2, the
  // subscript makes it max(2, 1) + 1 = 3 and `.c` makes it 4. Dots directly after a name are
  // already consumed by parse_name_primary_inner.
  while (true) {
    if (s.at(TokenKind::kDot)) {
      s.advance();
      KORVEL_ASSIGN_OR_RETURN(Ident key, s.parse_identifier());
      const Span span{expr.span.start, key.span.end};
      expr = Expr{Expr::Property{std::move(expr), std::move(key)}, span};
      ++height;
    } else if (s.at(TokenKind::kLBracket)) {
      // A scope of its own, so that children_height covers only the expressions inside these
      // brackets and not those of the operand before them.
      ParserState::CompoundScope scope(s);
      KORVEL_ASSIGN_OR_RETURN(expr, parse_subscript(s, std::move(expr)));
      height = std::max(height, scope.children_height()) + 1;
    } else if (s.at(TokenKind::kColon)) {
      KORVEL_ASSIGN_OR_RETURN(expr, parse_label_test(s, std::move(expr), height));
    } else {
      break;
    }
    // Recorded in every round, so a long run of postfix forms is refused as soon as it passes the
    // limit.
    KORVEL_TRY(s.set_result_height(height));
  }
  KORVEL_TRY(s.set_result_height(height));
  return expr;
}

// Reads one operand, then takes operators while their power is at least `min_bp`; the first weaker
// one stays unread for the caller. In `1 + 2 * 3` the right side of the plus is parsed with 11, so
// it takes the star, whose power is 12.
ParseResult<Expr> parse_expr(ParserState& s, int min_bp) {
  std::optional<Expr> left;
  std::size_t height = 0;
  // Must come before the general minus case, which would parse the number as a positive literal
  // first.
  if (at_smallest_integer(s)) {
    const std::size_t start = s.advance().span.start;
    const std::size_t end = s.advance().span.end;
    KORVEL_TRY(s.set_result_height(1));
    height = 1;
    left.emplace(Expr::Literal{std::numeric_limits<std::int64_t>::min()}, Span{start, end});
  } else if (s.at(TokenKind::kMinus) || s.at(TokenKind::kNot)) {
    const Token& op = s.advance();
    const bool negation = op.kind == TokenKind::kMinus;
    // The operand's power depends on the prefix operator and not on `min_bp`, so `a * NOT b = c`
    // is `a * (NOT (b = c))`. Going through the guard makes each prefix operator count as a
    // nesting level.
    KORVEL_ASSIGN_OR_RETURN(Expr operand,
                            parse_guarded_expr(s, negation ? kNegOperandPower : kNotOperandPower));
    height = s.result_height() + 1;
    const Span span{op.span.start, operand.span.end};
    left.emplace(Expr::Unary{negation ? UnaryOp::kNeg : UnaryOp::kNot, std::move(operand)}, span);
  } else {
    KORVEL_ASSIGN_OR_RETURN(Expr primary, parse_primary(s));
    height = s.result_height();
    left.emplace(std::move(primary));
  }

  // A chain of left-associative operators is built in this loop: its length adds neither to the
  // nesting depth nor, while the operator stays the same, to the tree's height.
  // `comparison_chain` says that `left` ends in a comparison built here, whose right operand of
  // height `last_right_height` a following comparison continues from.
  bool comparison_chain = false;
  std::size_t last_right_height = 0;
  while (const Token* t = s.current()) {
    const TokenKind kind = t->kind;
    if (auto infix = binary_operator(kind)) {
      if (infix->power < min_bp) break;
      s.advance();
      // One more than the operator's own power makes equal operators group to the left: in `a - b
      // - c` the right side is parsed with 11, stops before the second minus, and this loop takes
      // it.
      KORVEL_ASSIGN_OR_RETURN(Expr right, parse_guarded_expr(s, infix->power + 1));
      const std::size_t right_height = s.result_height();
      const bool comparison = is_comparison(infix->op);
      // The flag decides, not the shape of `left`. In `(a < b) < c` the left side is a comparison
      // too, but it came from parentheses, so the flag is still false and its result is what gets
      // compared with c.
      if (comparison && comparison_chain) {
        // a < b < c means a < b AND b < c: the middle operand is copied into the next comparison.
        const Expr& middle = last_comparison_right(*left);
        KORVEL_TRY(s.charge_copied_nodes(count_expr_nodes(middle)));
        // `middle` refers into `left`, so it has to be cloned before `left` is moved into the AND
        // below.
        Expr next = make_binary(infix->op, clone_expr(middle), std::move(right));
        // The new comparison stands on the copied middle operand and the new right one, so its
        // height comes from those two and not from the whole left side.
        const std::size_t next_height = std::max(last_right_height, right_height) + 1;
        height = chain_height(*left, BinaryOp::kAnd, height, next_height);
        left = make_binary(BinaryOp::kAnd, std::move(*left), std::move(next));
      } else {
        height = chain_height(*left, infix->op, height, right_height);
        left = make_binary(infix->op, std::move(*left), std::move(right));
      }
      comparison_chain = comparison;
      last_right_height = right_height;
    } else if (kind == TokenKind::kIs) {
      // A minimum equal to the predicate power still passes. The right side of a comparison is
      // parsed with exactly 8, which is how `a = b IS NULL` attaches the test to b.
      if (min_bp > kPredicatePower) break;
      comparison_chain = false;
      s.advance();
      const bool negated = s.eat(TokenKind::kNot) != nullptr;
      KORVEL_ASSIGN_OR_RETURN(const Token* null_token, s.expect(TokenKind::kNull));
      const Span span{left->span.start, null_token->span.end};
      // The temporary node takes over the old contents of `left` before emplace destroys them. The
      // span is computed earlier for the same reason.
      left.emplace(Expr::IsNull{std::move(*left), negated}, span);
      ++height;
    } else if (kind == TokenKind::kIn || kind == TokenKind::kStarts || kind == TokenKind::kEnds ||
               kind == TokenKind::kContains) {
      if (min_bp > kPredicatePower) break;
      comparison_chain = false;
      s.advance();
      if (kind == TokenKind::kStarts || kind == TokenKind::kEnds) KORVEL_TRY(s.expect(TokenKind::kWith));
      // Parsed with 9, so `x IN a + b` takes the whole sum, while a second predicate is left to
      // this loop and groups to the left.
      KORVEL_ASSIGN_OR_RETURN(Expr right, parse_guarded_expr(s, kPredicatePower + 1));
      // Predicates have no flat chain: each one adds a level, so `a IN b IN c` has height 3.
      height = std::max(height, s.result_height()) + 1;
      const Span span = join(left->span, right.span);
      if (kind == TokenKind::kIn) {
        left.emplace(Expr::In{std::move(*left), std::move(right)}, span);
      } else {
        const StringOp op = kind == TokenKind::kStarts ? StringOp::kStartsWith
                            : kind == TokenKind::kEnds ? StringOp::kEndsWith
                                                       : StringOp::kContains;
        left.emplace(Expr::StringPredicate{op, std::move(*left), std::move(right)}, span);
      }
    } else {
      break;
    }
    KORVEL_TRY(s.set_result_height(height));
  }
  // Needed even when the loop took no operator: after a prefix minus or NOT the state still holds
  // the operand's height, which is one too low.
  KORVEL_TRY(s.set_result_height(height));
  return std::move(*left);
}

// Sets no height itself. The values report theirs through parse_guarded_expr, and the caller's
// scope, such as the one parse_operand opens, turns them into the literal's height.
ParseResult<MapLiteralBody> parse_map_literal(ParserState& s) {
  KORVEL_ASSIGN_OR_RETURN(const Token* open, s.expect(TokenKind::kLBrace));
  MapLiteralBody map;
  if (!s.at(TokenKind::kRBrace)) {
    do {
      KORVEL_ASSIGN_OR_RETURN(Ident key, s.parse_identifier());
      KORVEL_TRY(s.expect(TokenKind::kColon));
      KORVEL_ASSIGN_OR_RETURN(Expr value, parse_guarded_expr(s));
      // Entries are kept in source order, and a repeated key is stored again rather than rejected
      // or merged.
      map.entries.push_back(Expr::MapEntry{std::move(key), std::move(value)});
    } while (s.eat(TokenKind::kComma));
  }
  KORVEL_ASSIGN_OR_RETURN(const Token* close, s.expect_in(TokenKind::kRBrace, "map literal"));
  map.span = {open->span.start, close->span.end};
  return map;
}

}  // namespace korvel::cypher
