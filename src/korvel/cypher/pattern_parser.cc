// Graph patterns: path patterns, node and relationship patterns, label lists, variable lengths.
#include <fmt/format.h>

#include "korvel/base/result.h"
#include "korvel/cypher/grammar_internal.h"

namespace korvel::cypher {
namespace {

// A reserved word counts as a variable here too, so `(match)` goes to parse_identifier instead of
// falling through to the label and closing-bracket checks. The null test covers the end of the
// input, where there is no current token.
bool at_variable(const ParserState& s) {
  const Token* t = s.current();
  return t != nullptr && (s.peek_is_name(0) || is_reserved_word(t->kind));
}

// An integer literal or a parameter after "*" or "..". Counts must fit 32 bits: a larger literal
// is refused rather than truncated.
ParseResult<std::optional<LengthBound>> parse_length_bound(ParserState& s) {
  // When neither an integer nor a parameter follows, nothing is consumed and nullopt comes back.
  // That is not an error, because parse_var_length lets either bound be left out.
  if (s.at(TokenKind::kInteger)) {
    // Taken before take_integer moves past the literal, so that the error below points at the
    // number itself.
    const Span span = s.current_span();
    KORVEL_ASSIGN_OR_RETURN(std::int64_t count, s.take_integer());
    if (count > static_cast<std::int64_t>(kUnboundedLength)) {
      return std::unexpected(ParseError{
          fmt::format("variable-length bound {} exceeds the limit of {}", count, kUnboundedLength),
          std::nullopt, span, ParseErrorKind::kInvalidNumber});
    }
    return LengthBound{LengthCount{static_cast<std::uint32_t>(count)}};
  }
  if (s.at(TokenKind::kParameter)) return LengthBound{LengthParam{s.advance().text()}};
  return std::nullopt;
}

// After "*": the bounds with their defaults.
ParseResult<VarLength> parse_var_length(ParserState& s, const Token& star) {
  // Starts from VarLength's own defaults and overwrites just the bounds that were written: `*`
  // keeps both, `*2..` sets min, `*..5` sets max and `*2..5` sets both.
  VarLength length;
  KORVEL_ASSIGN_OR_RETURN(std::optional<LengthBound> lower, parse_length_bound(s));
  if (!s.eat(TokenKind::kDotDot)) {
    // Without `..` a lone bound is an exact length, so `*3` means min 3 and max 3.
    if (lower) length.min = length.max = *lower;
    return length;
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<LengthBound> upper, parse_length_bound(s));
  if (lower) length.min = std::move(*lower);
  if (upper) length.max = std::move(*upper);
  // The range can be checked here only if both ends are counts, since a parameter has no value
  // while parsing. `*5..2` is refused, `*3..3` passes, and `*$n..2` is let through unchecked. A
  // default left in place takes part in the comparison if it is a count.
  const auto* min_count = std::get_if<LengthCount>(&length.min);
  const auto* max_count = std::get_if<LengthCount>(&length.max);
  if (min_count && max_count && max_count->value < min_count->value) {
    return std::unexpected(ParseError{
        fmt::format("invalid variable-length range *{}..{}", min_count->value, max_count->value),
        std::nullopt, star.span, ParseErrorKind::kInvalidNumber});
  }
  return length;
}

// The optional [variable:TYPE|TYPE *min..max {properties}] part, after "[".
ParseResult<void> parse_relationship_detail(ParserState& s, RelPattern& rel) {
  // The parts are optional but their order is fixed: variable, types, length, properties. A part
  // out of order, such as a type after the `*`, is not picked up by its own step and ends in an
  // error at the closing bracket.
  if (at_variable(s)) {
    KORVEL_ASSIGN_OR_RETURN(rel.variable, s.parse_identifier());
  }
  if (s.eat(TokenKind::kColon)) {
    do {
      // The first type's colon was eaten before the loop, so an extra one is accepted only once a
      // type has been stored, that is, after a `|`.
      if (!rel.types.empty()) s.eat(TokenKind::kColon);  // [:A|:B] is [:A|B]
      KORVEL_ASSIGN_OR_RETURN(Ident type, s.parse_identifier());
      rel.types.push_back(std::move(type));
    } while (s.eat(TokenKind::kPipe));
  }
  if (const Token* star = s.eat(TokenKind::kStar)) {
    KORVEL_ASSIGN_OR_RETURN(rel.length, parse_var_length(s, *star));
  }
  KORVEL_ASSIGN_OR_RETURN(rel.properties, parse_pattern_properties(s));
  KORVEL_TRY(s.expect_in(TokenKind::kRBracket, "relationship pattern"));
  return {};
}

// The direction follows from the two ends: `<-` then `-` is incoming, `-` then `->` is outgoing,
// and `-` then `-` is both. The bracket part may be missing, in which case rel keeps its default
// variable, types, length and properties.
ParseResult<RelPattern> parse_relationship(ParserState& s) {
  RelPattern rel;
  const std::size_t start = s.current_start();
  const bool left_arrow = s.eat(TokenKind::kArrowLeft) != nullptr;
  if (!left_arrow) KORVEL_TRY(s.expect(TokenKind::kMinus));
  if (s.eat(TokenKind::kLBracket)) KORVEL_TRY(parse_relationship_detail(s, rel));
  if (const Token* arrow = s.eat(TokenKind::kArrowRight)) {
    if (left_arrow) {
      // The span runs from the opening `<-` to the end of the `->`, so the message marks the whole
      // relationship and not just its second arrow.
      return std::unexpected(ParseError{"relationship cannot be both `<-` and `->`", std::nullopt,
                                        {start, arrow->span.end}, ParseErrorKind::kUnexpectedToken});
    }
    rel.direction = Direction::kOutgoing;
  } else {
    KORVEL_TRY(s.expect(TokenKind::kMinus));
    rel.direction = left_arrow ? Direction::kIncoming : Direction::kBoth;
  }
  rel.span = {start, s.last_end()};
  return rel;
}

}  // namespace

ParseResult<PathPattern> parse_path_pattern(ParserState& s) {
  PathPattern path;
  const std::size_t start = s.current_start();
  // Two tokens of lookahead are needed, because a name alone does not prove that a path variable
  // is meant. This test comes before the selector test, so a name followed by `=` is taken as the
  // variable whatever it spells.
  if (s.peek_is_name(0) && s.peek_is(1, TokenKind::kEq)) {
    KORVEL_ASSIGN_OR_RETURN(path.variable, s.parse_identifier());
    s.advance();  // "="
  }
  if (s.at_keyword("allShortestPaths")) {
    path.selector = ShortestPathKind::kAllShortestPaths;
  } else if (s.at_keyword("shortestPath")) {
    path.selector = ShortestPathKind::kShortestPath;
  }
  // A selector makes the parentheses around the element mandatory. In `shortestPath((a)-->(b))`
  // the outer pair is consumed here and the inner ones by parse_node_pattern.
  const bool wrapped = path.selector != ShortestPathKind::kPlain;
  if (wrapped) {
    s.advance();
    KORVEL_TRY(s.expect(TokenKind::kLParen));
  }
  KORVEL_ASSIGN_OR_RETURN(path.element, parse_pattern_element(s));
  if (wrapped) KORVEL_TRY(s.expect(TokenKind::kRParen));
  path.span = {start, path.element.span.end};
  return path;
}

// Reads a node, then as many relationship and node pairs as follow. `(a)-->(b)<--(c)` gives start
// a and two steps, whose nodes are b and c. Once a dash or `<-` is seen a node must come after the
// relationship, so an element always ends in a node.
ParseResult<PatternElement> parse_pattern_element(ParserState& s) {
  PatternElement element;
  KORVEL_ASSIGN_OR_RETURN(element.start, parse_node_pattern(s));
  while (s.at(TokenKind::kArrowLeft) || s.at(TokenKind::kMinus)) {
    KORVEL_ASSIGN_OR_RETURN(RelPattern rel, parse_relationship(s));
    KORVEL_ASSIGN_OR_RETURN(NodePattern node, parse_node_pattern(s));
    element.steps.push_back(PatternStep{std::move(rel), std::move(node)});
  }
  // A lone node has no steps, and back() on an empty vector is undefined, so the start node
  // supplies the end in that case.
  const Span& last = element.steps.empty() ? element.start.span : element.steps.back().node.span;
  element.span = {element.start.span.start, last.end};
  return element;
}

// Everything between the parentheses is optional, so `()` is a valid node. The open and close
// tokens are kept because the node's span includes both parentheses.
ParseResult<NodePattern> parse_node_pattern(ParserState& s) {
  NodePattern node;
  KORVEL_ASSIGN_OR_RETURN(const Token* open, s.expect(TokenKind::kLParen));
  if (at_variable(s)) {
    KORVEL_ASSIGN_OR_RETURN(node.variable, s.parse_identifier());
  }
  KORVEL_ASSIGN_OR_RETURN(LabelList labels, parse_label_list(s, /*allow_bar=*/true));
  // any_label tells how to read the list: true for `(n:A|B)`, any of them, and false for
  // `(n:A:B)`, all of them. It is also false for a single label or none.
  node.labels = std::move(labels.labels);
  node.any_label = labels.any_label;
  KORVEL_ASSIGN_OR_RETURN(node.properties, parse_pattern_properties(s));
  KORVEL_ASSIGN_OR_RETURN(const Token* close, s.expect_in(TokenKind::kRParen, "node pattern"));
  node.span = {open->span.start, close->span.end};
  return node;
}

// No colon means an empty list, not an error. After the first label each round looks at the
// separator before consuming it, so a mixing error points at the offending separator: `:A:B|C`
// fails at `|` and `:A|B:C` at the second `:`.
ParseResult<LabelList> parse_label_list(ParserState& s, bool allow_bar) {
  LabelList list;
  if (!s.eat(TokenKind::kColon)) return list;
  KORVEL_ASSIGN_OR_RETURN(Ident first, s.parse_identifier());
  list.labels.push_back(std::move(first));
  // Together with list.any_label this records which separator has been used. At most one of the
  // two becomes true.
  bool colon_separated = false;
  while (true) {
    // With allow_bar false a `|` ends the list and is left in place for the caller.
    if (allow_bar && s.at(TokenKind::kPipe)) {
      if (colon_separated) {
        return std::unexpected(s.error_here("cannot mix ':' (all-of) and '|' (any-of) label separators",
                                            ParseErrorKind::kUnexpectedToken));
      }
      list.any_label = true;
    } else if (s.at(TokenKind::kColon)) {
      if (list.any_label) {
        return std::unexpected(s.error_here("cannot mix '|' (any-of) and ':' (all-of) label separators",
                                            ParseErrorKind::kUnexpectedToken));
      }
      colon_separated = true;
    } else {
      return list;
    }
    s.advance();
    KORVEL_ASSIGN_OR_RETURN(Ident label, s.parse_identifier());
    list.labels.push_back(std::move(label));
  }
}

// Takes a parameter or a map, never both. With neither, nothing is consumed and NoProperties is
// returned, which stays distinct from a written but empty map. The callers then check for their
// own closing bracket.
ParseResult<PatternProperties> parse_pattern_properties(ParserState& s) {
  if (s.at(TokenKind::kParameter)) {
    const Token& t = s.advance();
    return PatternProperties{PropertiesParam{t.text(), t.span}};
  }
  if (s.at(TokenKind::kLBrace)) {
    KORVEL_ASSIGN_OR_RETURN(MapLiteralBody map, parse_map_literal(s));
    return PatternProperties{PropertiesMap{std::move(map.entries), map.span}};
  }
  return PatternProperties{NoProperties{}};
}

}  // namespace korvel::cypher
