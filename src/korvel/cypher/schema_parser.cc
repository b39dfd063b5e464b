// Schema statements: SHOW, CREATE/DROP INDEX, CREATE VECTOR/FULLTEXT INDEX, CREATE CONSTRAINT.
// Apart from the hard keywords CREATE, ON, NOT, IS and WITH, their words are soft keywords.
#include <string>

#include <fmt/format.h>

#include "korvel/base/ascii_text.h"
#include "korvel/base/result.h"
#include "korvel/cypher/grammar_internal.h"

namespace korvel::cypher {
namespace {

using base::ascii_lower;

// The failing token's display name in backticks, or "end of input" unquoted; the kind follows.
ParseError found_error(const ParserState& s, std::string_view prefix) {
  // The message names the token's kind, not its text. For a plain word it reads "found
  // `identifier`", while a keyword or punctuation mark shows its spelling.
  const Token* t = s.current();
  if (t == nullptr) {
    return s.error_here(fmt::format("{} end of input", prefix), ParseErrorKind::kUnexpectedEof);
  }
  return s.error_here(fmt::format("{} `{}`", prefix, display_text(t->kind)),
                      ParseErrorKind::kUnexpectedToken);
}

// Passes a success through untouched and sets the hint on a failure, replacing one that was
// already there. Message, span and kind stay as they were.
template <class T>
ParseResult<T> with_hint(ParseResult<T> result, std::string_view hint) {
  if (!result) result.error().hint = std::string(hint);
  return result;
}

// Without IF nothing is consumed and the answer is false. Once IF is read the rest is mandatory,
// so a half-written phrase is an error. NOT is matched by token kind because it is a hard keyword,
// EXISTS by its spelling because it is a soft one.
ParseResult<bool> parse_if_not_exists(ParserState& s) {
  if (!s.at_keyword("IF")) return false;
  s.advance();
  KORVEL_TRY(s.expect_in(TokenKind::kNot, "`IF NOT EXISTS`"));
  KORVEL_TRY(s.expect_keyword("EXISTS"));
  return true;
}

// Works like parse_if_not_exists, with the same commitment once IF has been read.
ParseResult<bool> parse_if_exists(ParserState& s) {
  if (!s.at_keyword("IF")) return false;
  s.advance();
  KORVEL_TRY(s.expect_keyword("EXISTS"));
  return true;
}

// A plain identifier other than IF and FOR names the index or constraint.
std::optional<Ident> parse_optional_name(ParserState& s) {
  // IF and FOR are soft keywords and arrive as identifiers, so without this test `CREATE INDEX FOR
  // (n:A) ...` would take FOR as the index name. ON needs no test, since it has a token kind of
  // its own. A quoted identifier has a different kind as well and is not taken as a name here.
  if (!s.at(TokenKind::kIdentifier) || s.at_keyword("IF") || s.at_keyword("FOR")) return std::nullopt;
  const Token& t = s.advance();
  return Ident{t.text(), t.span, false};
}

// (variable:Label); the variable is read and dropped.
ParseResult<Ident> parse_node_target(ParserState& s) {
  KORVEL_TRY(s.expect(TokenKind::kLParen));
  KORVEL_TRY(s.parse_identifier());
  KORVEL_TRY(s.expect(TokenKind::kColon));
  KORVEL_ASSIGN_OR_RETURN(Ident label, s.parse_identifier());
  KORVEL_TRY(s.expect(TokenKind::kRParen));
  return label;
}

// variable.property; the variable is read and dropped (not compared with the node target's).
ParseResult<Ident> parse_property_reference(ParserState& s) {
  KORVEL_TRY(s.parse_identifier());
  KORVEL_TRY(s.expect(TokenKind::kDot));
  return s.parse_identifier();
}

// Matches without regard to ASCII case. The token is consumed only on a match, through the comma
// operator that advances and then yields the metric. On a mismatch it is still current, so
// found_error describes the right one.
ParseResult<VectorMetric> parse_metric(ParserState& s) {
  constexpr std::string_view kPrefix = "expected a metric (cosine, dot, or euclidean), found";
  if (s.at(TokenKind::kIdentifier)) {
    const std::string metric = ascii_lower(s.current()->text());
    if (metric == "cosine") return s.advance(), VectorMetric::kCosine;
    if (metric == "dot") return s.advance(), VectorMetric::kDot;
    if (metric == "euclidean") return s.advance(), VectorMetric::kEuclidean;
  }
  return std::unexpected(found_error(s, kPrefix));
}

// A minus sign is a token of its own, so `-1` already fails the integer test and only the upper
// limit is left to check. 4294967295 is accepted and 4294967296 refused, which keeps the cast
// below from truncating. Zero passes.
ParseResult<std::uint32_t> parse_dimension(ParserState& s) {
  if (!s.at(TokenKind::kInteger)) return std::unexpected(found_error(s, "expected DIMENSION integer, found"));
  const Span span = s.current_span();
  KORVEL_ASSIGN_OR_RETURN(std::int64_t dimension, s.take_integer());
  if (dimension > static_cast<std::int64_t>(4294967295U)) {
    return std::unexpected(ParseError{
        fmt::format("DIMENSION must be a non-negative integer that fits in u32, got {}", dimension),
        std::nullopt, span, ParseErrorKind::kInvalidNumber});
  }
  return static_cast<std::uint32_t>(dimension);
}

// The key is used only in the error text. The cast to unsigned relies on the literal carrying no
// sign, as in parse_dimension.
ParseResult<std::uint64_t> parse_integer_option(ParserState& s, std::string_view key) {
  if (!s.at(TokenKind::kInteger)) {
    return std::unexpected(found_error(s, fmt::format("expected {} integer, found", key)));
  }
  KORVEL_ASSIGN_OR_RETURN(std::int64_t value, s.take_integer());
  return static_cast<std::uint64_t>(value);
}

// Accepts an integer as well as a float, so `alpha: 1` and `alpha: 1.0` give the same value. The
// result is narrowed to float and may lose digits.
ParseResult<float> parse_number_option(ParserState& s, std::string_view key) {
  if (s.at(TokenKind::kInteger)) {
    KORVEL_ASSIGN_OR_RETURN(std::int64_t value, s.take_integer());
    return static_cast<float>(value);
  }
  if (s.at(TokenKind::kFloat)) return static_cast<float>(s.advance().number());
  return std::unexpected(found_error(s, fmt::format("expected {} number, found", key)));
}

// Reads one `key: value` pair into options. Keys are compared in lower case, so `L_BUILD` works. A
// repeated key is not refused; the later value overwrites the earlier one.
ParseResult<void> parse_vector_option(ParserState& s, VectorIndexOptions& options) {
  KORVEL_ASSIGN_OR_RETURN(Ident key, s.parse_identifier());
  KORVEL_TRY(s.expect(TokenKind::kColon));
  const std::string name = ascii_lower(key.name);
  if (name == "r") {
    KORVEL_ASSIGN_OR_RETURN(options.r, parse_integer_option(s, name));
  } else if (name == "l_build") {
    KORVEL_ASSIGN_OR_RETURN(options.l_build, parse_integer_option(s, name));
  } else if (name == "alpha") {
    KORVEL_ASSIGN_OR_RETURN(options.alpha, parse_number_option(s, name));
  } else if (name == "quantization") {
    // The value is read as a name, not as a string literal, and compared in lower case. The error
    // quotes it as it was written.
    KORVEL_ASSIGN_OR_RETURN(Ident value, s.parse_identifier());
    const std::string quantization = ascii_lower(value.name);
    if (quantization == "none") {
      options.quantization = Quantization::kNone;
    } else if (quantization == "int8") {
      options.quantization = Quantization::kInt8;
    } else {
      return std::unexpected(ParseError{
          fmt::format("unknown quantization `{}` (expected none or int8)", value.name), std::nullopt,
          value.span, ParseErrorKind::kUnexpectedToken});
    }
  } else {
    // The span is that of the key, since the value has not been read yet. A new option needs a
    // branch above and a mention in this message.
    return std::unexpected(ParseError{
        fmt::format("unknown vector-index option `{}` (expected r, l_build, alpha, or quantization)", name),
        std::nullopt, key.span, ParseErrorKind::kUnexpectedToken});
  }
  return {};
}

// Without WITH the defaults of VectorIndexOptions stand. With it at least one option is required,
// because the loop parses before it looks for a comma. For the same reason a comma must be
// followed by another option.
ParseResult<VectorIndexOptions> parse_vector_options(ParserState& s) {
  VectorIndexOptions options;
  if (!s.eat(TokenKind::kWith)) return options;
  KORVEL_TRY(s.expect(TokenKind::kLBrace));
  do {
    KORVEL_TRY(parse_vector_option(s, options));
  } while (s.eat(TokenKind::kComma));
  KORVEL_TRY(s.expect(TokenKind::kRBrace));
  return options;
}

// Must be called after the statement's last token has been consumed, because the span's end is
// read from the parser state at that moment.
Clause make_clause(Clause::Node node, std::size_t start, const ParserState& s) {
  return Clause{std::move(node), {start, s.last_end()}};
}

}  // namespace

ParseResult<Clause> parse_show(ParserState& s) {
  const std::size_t start = s.current_start();
  KORVEL_TRY(s.expect_keyword("SHOW"));
  ShowTarget target;
  // Singular and plural are equivalent. The word is only looked at here and consumed by the
  // advance below, so in the error case it is still current for the message.
  if (s.at_keyword("INDEX") || s.at_keyword("INDEXES")) {
    target = ShowTarget::kIndexes;
  } else if (s.at_keyword("CONSTRAINT") || s.at_keyword("CONSTRAINTS")) {
    target = ShowTarget::kConstraints;
  } else {
    ParseError error = found_error(s, "expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found");
    // found_error reports kUnexpectedEof when the input ends after SHOW. Here that kind is
    // replaced, so both failures carry kUnexpectedToken while the message still says "end of
    // input".
    error.kind = ParseErrorKind::kUnexpectedToken;
    return std::unexpected(std::move(error));
  }
  s.advance();
  return make_clause(ShowClause{target}, start, s);
}

ParseResult<Clause> parse_drop_index(ParserState& s) {
  const std::size_t start = s.current_start();
  KORVEL_TRY(s.expect_keyword("DROP"));
  if (s.at_keyword("FULLTEXT")) s.advance();  // DROP FULLTEXT INDEX is DROP INDEX
  KORVEL_TRY(s.expect_keyword("INDEX"));
  // The name is mandatory and IF EXISTS comes after it, as in `DROP INDEX foo IF EXISTS`. In the
  // CREATE statements the name may be followed by IF NOT EXISTS.
  KORVEL_ASSIGN_OR_RETURN(Ident name, s.parse_identifier());
  KORVEL_ASSIGN_OR_RETURN(bool if_exists, parse_if_exists(s));
  return make_clause(DropIndexClause{std::move(name), if_exists}, start, s);
}

// Yields a clause type of its own, unlike DROP FULLTEXT INDEX, which parse_drop_index folds into
// the plain drop.
ParseResult<Clause> parse_drop_vector_index(ParserState& s) {
  const std::size_t start = s.current_start();
  KORVEL_TRY(s.expect_keyword("DROP"));
  KORVEL_TRY(s.expect_keyword("VECTOR"));
  KORVEL_TRY(s.expect_keyword("INDEX"));
  KORVEL_ASSIGN_OR_RETURN(Ident name, s.parse_identifier());
  KORVEL_ASSIGN_OR_RETURN(bool if_exists, parse_if_exists(s));
  return make_clause(DropVectorIndexClause{std::move(name), if_exists}, start, s);
}

// Accepts two forms that fill the same clause: `CREATE INDEX ON :Label(prop)` and `CREATE INDEX
// FOR (n:Label) ON (n.prop)`. Both may have a name and IF NOT EXISTS before the part where they
// differ.
ParseResult<Clause> parse_create_index(ParserState& s) {
  const std::size_t start = s.current_start();
  KORVEL_TRY(s.expect(TokenKind::kCreate));
  KORVEL_TRY(s.expect_keyword("INDEX"));
  CreateIndexClause index;
  index.name = parse_optional_name(s);
  KORVEL_ASSIGN_OR_RETURN(index.if_not_exists, parse_if_not_exists(s));
  // The token after the optional parts decides the form. Each branch stops before the closing
  // parenthesis, which is checked once for both below.
  if (s.eat(TokenKind::kOn)) {
    KORVEL_TRY(s.expect(TokenKind::kColon));
    KORVEL_ASSIGN_OR_RETURN(index.label, s.parse_identifier());
    KORVEL_TRY(s.expect(TokenKind::kLParen));
    KORVEL_ASSIGN_OR_RETURN(index.property, s.parse_identifier());
  } else {
    KORVEL_TRY(s.expect_keyword("FOR"));
    KORVEL_ASSIGN_OR_RETURN(index.label, parse_node_target(s));
    KORVEL_TRY(s.expect_in(TokenKind::kOn, "index requires `ON (n.prop)`"));
    KORVEL_TRY(s.expect(TokenKind::kLParen));
    KORVEL_ASSIGN_OR_RETURN(index.property, parse_property_reference(s));
  }
  KORVEL_TRY(s.expect_in(TokenKind::kRParen, "index target"));
  return make_clause(std::move(index), start, s);
}

ParseResult<Clause> parse_create_constraint(ParserState& s) {
  const std::size_t start = s.current_start();
  KORVEL_TRY(s.expect(TokenKind::kCreate));
  KORVEL_TRY(s.expect_keyword("CONSTRAINT"));
  CreateConstraintClause constraint;
  constraint.name = parse_optional_name(s);
  KORVEL_ASSIGN_OR_RETURN(constraint.if_not_exists, parse_if_not_exists(s));
  // ON pairs with ASSERT, FOR with REQUIRE.
  std::string_view property_keyword = "ASSERT";
  // The opening word fixes which word must follow the node target, so ON with REQUIRE, or FOR with
  // ASSERT, is refused.
  if (!s.eat(TokenKind::kOn)) {
    KORVEL_TRY(s.expect_keyword("FOR"));
    property_keyword = "REQUIRE";
  }
  KORVEL_ASSIGN_OR_RETURN(constraint.label, parse_node_target(s));
  KORVEL_TRY(s.expect_keyword(property_keyword));
  // Parentheses allow several properties, as in `(n.a, n.b)`; without them exactly one is read.
  // Either way the list is never empty and keeps the written order. Repeated properties are not
  // checked for.
  if (s.eat(TokenKind::kLParen)) {
    do {
      KORVEL_ASSIGN_OR_RETURN(Ident property, parse_property_reference(s));
      constraint.properties.push_back(std::move(property));
    } while (s.eat(TokenKind::kComma));
    KORVEL_TRY(s.expect_in(TokenKind::kRParen, "constraint property list"));
  } else {
    KORVEL_ASSIGN_OR_RETURN(Ident property, parse_property_reference(s));
    constraint.properties.push_back(std::move(property));
  }
  KORVEL_TRY(s.expect_in(TokenKind::kIs, "constraint requires `IS UNIQUE`"));
  KORVEL_TRY(s.expect_keyword("UNIQUE"));
  return make_clause(std::move(constraint), start, s);
}

// The order is fixed: name, IF NOT EXISTS, target, METRIC, DIMENSION, then the optional WITH
// block. The name is required here, unlike in parse_create_index.
ParseResult<Clause> parse_create_vector_index(ParserState& s) {
  const std::size_t start = s.current_start();
  KORVEL_TRY(s.expect(TokenKind::kCreate));
  KORVEL_TRY(s.expect_keyword("VECTOR"));
  KORVEL_TRY(s.expect_keyword("INDEX"));
  CreateVectorIndexClause index;
  KORVEL_ASSIGN_OR_RETURN(index.name, s.parse_identifier());
  KORVEL_ASSIGN_OR_RETURN(index.if_not_exists, parse_if_not_exists(s));
  KORVEL_TRY(s.expect_in(TokenKind::kOn, "vector-index target"));
  KORVEL_TRY(s.expect(TokenKind::kColon));
  KORVEL_ASSIGN_OR_RETURN(index.label, s.parse_identifier());
  KORVEL_TRY(s.expect(TokenKind::kLParen));
  KORVEL_ASSIGN_OR_RETURN(index.property,
                          with_hint(s.parse_identifier(), "vector-index property goes in parentheses"));
  KORVEL_TRY(s.expect(TokenKind::kRParen));
  KORVEL_TRY(s.expect_keyword("METRIC"));
  KORVEL_ASSIGN_OR_RETURN(index.metric, parse_metric(s));
  KORVEL_TRY(s.expect_keyword("DIMENSION"));
  KORVEL_ASSIGN_OR_RETURN(index.dimension, parse_dimension(s));
  KORVEL_ASSIGN_OR_RETURN(index.options, parse_vector_options(s));
  // This check has to wait until the options are parsed, because the quantization comes after the
  // metric. `METRIC dot` with `quantization: int8` is refused. The fault lies in the combination,
  // so the span covers the whole statement.
  if (index.options.quantization == Quantization::kInt8 && index.metric != VectorMetric::kCosine) {
    return std::unexpected(ParseError{"int8 quantization requires METRIC cosine", std::nullopt,
                                      {start, s.last_end()}, ParseErrorKind::kUnexpectedToken});
  }
  return make_clause(std::move(index), start, s);
}

// Takes one or more bare property names, as in `ON :Label(title, body)`, with no variable in front
// of them. The index name is required.
ParseResult<Clause> parse_create_fulltext_index(ParserState& s) {
  const std::size_t start = s.current_start();
  KORVEL_TRY(s.expect(TokenKind::kCreate));
  KORVEL_TRY(s.expect_keyword("FULLTEXT"));
  KORVEL_TRY(s.expect_keyword("INDEX"));
  CreateFulltextIndexClause index;
  KORVEL_ASSIGN_OR_RETURN(index.name, s.parse_identifier());
  KORVEL_ASSIGN_OR_RETURN(index.if_not_exists, parse_if_not_exists(s));
  KORVEL_TRY(s.expect_in(TokenKind::kOn, "fulltext-index target"));
  KORVEL_TRY(s.expect(TokenKind::kColon));
  KORVEL_ASSIGN_OR_RETURN(index.label, s.parse_identifier());
  KORVEL_TRY(s.expect(TokenKind::kLParen));
  // Only the first name carries the hint. Once it has been read, a later failure is an ordinary
  // error inside the list.
  KORVEL_ASSIGN_OR_RETURN(Ident first, with_hint(s.parse_identifier(),
                                                 "fulltext-index properties go in parentheses"));
  index.properties.push_back(std::move(first));
  while (s.eat(TokenKind::kComma)) {
    KORVEL_ASSIGN_OR_RETURN(Ident property, s.parse_identifier());
    index.properties.push_back(std::move(property));
  }
  KORVEL_TRY(s.expect(TokenKind::kRParen));
  return make_clause(std::move(index), start, s);
}

}  // namespace korvel::cypher
