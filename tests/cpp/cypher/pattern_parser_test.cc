/*
 * Checks how path patterns inside MATCH are parsed. Two tables feed pattern text through
 * `parse_match`, which turns either the parsed clause or the error into one string to compare with
 * the expected one. Because the rendering is normalised, different spellings of the same pattern
 * can share an expected form. The last test reads the parsed records directly, for spans and
 * fields that the rendered text does not show.
 */
#include <string>

#include <gtest/gtest.h>

#include "korvel/cypher/parser.h"
#include "syntax_summary.h"

namespace korvel::cypher {
namespace {

using testing::summarize;

// `MATCH <pattern> RETURN 1`, rendered back as the MATCH clause, or the error.
std::string parse_match(const std::string& pattern) {
  // The prefix is 6 bytes long, so the spans in the expected errors are shifted by 6: the pattern
  // `n` is reported at [6..7).
  auto statement = parse_query("MATCH " + pattern + " RETURN 1");
  if (!statement) return summarize(statement.error());
  // Only the first clause is rendered, which leaves the added RETURN out of the expected strings.
  // Since errors come back as strings too, a pattern that unexpectedly fails shows its diagnostic
  // in the mismatch.
  return summarize(statement->first.clauses.at(0));
}

// `expected` holds a rendered MATCH clause in one table and a rendered error in the other.
struct Case {
  std::string pattern;
  std::string expected;
};

TEST(PatternParserTest, Patterns) {
  // Expected strings are the normalised form. Length ranges always show both ends: `*` becomes
  // 1..4294967295, `*3` becomes 3..3, and `*..4` starts at 1. The second colon in `:A|:B` is
  // dropped, backticks are kept, and a pattern used as a predicate in WHERE becomes an `exists`
  // expression. `[ $p]` has a space because the renderer puts one before any properties, even when
  // nothing else stands in the brackets.
  const Case cases[] = {
      {"(a)-[:KNOWS]->(b)", "MATCH (a)-[:KNOWS]->(b)"},
      {"(a)<-[r]-(b)", "MATCH (a)<-[r]-(b)"},
      {"(a)-[r:A|B]-(b)", "MATCH (a)-[r:A|B]-(b)"},
      {"(a)-[:A|:B]-(b)", "MATCH (a)-[:A|B]-(b)"},
      {"(a)--(b), (a)-->(b), (a)<--(b)", "MATCH (a)--(b), (a)-->(b), (a)<--(b)"},
      {"(a)<-[:R|S]-(b)", "MATCH (a)<-[:R|S]-(b)"},
      {"()-[*]->()", "MATCH ()-[*1..4294967295]->()"},
      {"(a)-[*2..5]->(b)", "MATCH (a)-[*2..5]->(b)"},
      {"(a)-[*3]->(b)", "MATCH (a)-[*3..3]->(b)"},
      {"(a)-[*..4]->(b)", "MATCH (a)-[*1..4]->(b)"},
      {"(a)-[*2..]->(b)", "MATCH (a)-[*2..4294967295]->(b)"},
      {"(a)-[*..]->(b)", "MATCH (a)-[*1..4294967295]->(b)"},
      {"(a)-[*0..0]->(b)", "MATCH (a)-[*0..0]->(b)"},
      {"(a)-[*4294967295]->(b)", "MATCH (a)-[*4294967295..4294967295]->(b)"},
      {"(a)-[*$lo..$hi]->(b)", "MATCH (a)-[*$lo..$hi]->(b)"},
      {"(a)-[*$n]->(b)", "MATCH (a)-[*$n..$n]->(b)"},
      {"(a)-[*$n..2]->(b)", "MATCH (a)-[*$n..2]->(b)"},
      {"(a)-[r:T*1..2 {w: 1}]->(b)", "MATCH (a)-[r:T*1..2 {w: 1}]->(b)"},
      {"(a)-[$p]->(b)", "MATCH (a)-[ $p]->(b)"},
      {"(n:A|B)", "MATCH (n:A|B)"},
      {"(n:A:B)", "MATCH (n:A:B)"},
      {"(n:A:A)", "MATCH (n:A:A)"},
      {"(n:`Order`)", "MATCH (n:`Order`)"},
      {"(`my var`)", "MATCH (`my var`)"},
      {"(show:index)", "MATCH (show:index)"},
      {"(n $props)", "MATCH (n $props)"},
      {"(n {})", "MATCH (n {})"},
      {"(n {name: 'x', age: 3})", "MATCH (n {name: 'x', age: 3})"},
      {"()", "MATCH ()"},
      {"p = (a)-->(b)", "MATCH p = (a)-->(b)"},
      {"p = shortestPath((a)-[*..5]-(b))", "MATCH p = shortest((a)-[*1..5]-(b))"},
      {"ShortestPath((a)-[*]-(b))", "MATCH shortest((a)-[*1..4294967295]-(b))"},
      {"q = allShortestPaths((a)-[*]-(b))", "MATCH q = all-shortest((a)-[*1..4294967295]-(b))"},
      {"(a)-->(b)<--(c)--(d)", "MATCH (a)-->(b)<--(c)--(d)"},
      {"(n) WHERE (n)-[:R]->(:M)", "MATCH (n) WHERE (exists (n)-[:R]->(:M))"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_match(c.pattern), c.expected) << c.pattern;
}

TEST(PatternParserTest, Errors) {
  // What a span covers depends on the error. A reversed range such as `*5..2` is reported at the
  // `*`, [11..12), while a bound that is too large is reported at the number itself. Mixed label
  // separators are reported at the first one that differs: in `(n:A:B|C)` that is the `|` at
  // offset 12. Reserved words are named by their keyword, so `ascending` is reported as `ASC`, but
  // the advice to quote it keeps the spelling from the query.
  const Case cases[] = {
      {"(a)<-->(b)", "UnexpectedToken: relationship cannot be both `<-` and `->` [9..13)"},
      {"(a)<-[r]->(b)", "UnexpectedToken: relationship cannot be both `<-` and `->` [9..16)"},
      {"(a)-[*5..2]->(b)", "InvalidNumber: invalid variable-length range *5..2 [11..12)"},
      {"(a)-[*4294967296]->(b)",
       "InvalidNumber: variable-length bound 4294967296 exceeds the limit of 4294967295 [12..22)"},
      {"(a)-[*1..9999999999]->(b)",
       "InvalidNumber: variable-length bound 9999999999 exceeds the limit of 4294967295 [15..25)"},
      {"(a)-[*-1]->(b)",
       "UnexpectedToken: expected `]`, found `-` [12..13) hint: while parsing relationship pattern"},
      {"(a)-[r]>(b)", "UnexpectedToken: expected `-`, found `>` [13..14)"},
      {"(a)-[:A:B]->(b)",
       "UnexpectedToken: expected `]`, found `:` [13..14) hint: while parsing relationship pattern"},
      {"(n:A:B|C)", "UnexpectedToken: cannot mix ':' (all-of) and '|' (any-of) label separators [12..13)"},
      {"(n:A|B:C)", "UnexpectedToken: cannot mix '|' (any-of) and ':' (all-of) label separators [12..13)"},
      {"(n:A|:B)", "UnexpectedToken: expected identifier, found `:` [11..12)"},
      {"(n:ORDER)",
       "ReservedKeyword: `ORDER` is a reserved Cypher keyword and cannot be used as an identifier here; write it in "
       "backticks (`ORDER`) to use it as a name [9..14) hint: quote it as `` `ORDER` `` to use it as a label or variable name"},
      {"(order)",
       "ReservedKeyword: `ORDER` is a reserved Cypher keyword and cannot be used as an identifier here; write it in "
       "backticks (`order`) to use it as a name [7..12) hint: quote it as `` `order` `` to use it as a label or variable name"},
      {"(a)-[ascending]-(b)",
       "ReservedKeyword: `ASC` is a reserved Cypher keyword and cannot be used as an identifier here; write it in "
       "backticks (`ascending`) to use it as a name [11..20) hint: quote it as `` `ascending` `` to use it as a label or variable name"},
      {"(n {a: 1}:L)", "UnexpectedToken: expected `)`, found `:` [15..16) hint: while parsing node pattern"},
      {"`shortestPath`((a)-->(b))", "UnexpectedToken: expected `(`, found `identifier` [6..20)"},
      {"p = n", "UnexpectedToken: expected `(`, found `identifier` [10..11)"},
      {"p = shortestPath((a)-->(b)", "UnexpectedToken: expected `)`, found `RETURN` [33..39)"},
      {"n", "UnexpectedToken: expected `(`, found `identifier` [6..7)"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // pattern tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(parse_match(c.pattern), c.expected) << c.pattern;

  // These queries bypass `parse_match`, whose added ` RETURN 1` would keep the text from ending
  // inside the node pattern. In the second one the error span is empty and sits at the text's
  // length, 8.
  auto unclosed = parse_query("MATCH (n RETURN n");
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(summarize(unclosed.error()),
            "UnexpectedToken: expected `)`, found `RETURN` [9..15) hint: while parsing node pattern");
  auto at_end = parse_query("MATCH (n");
  ASSERT_FALSE(at_end.has_value());
  EXPECT_EQ(summarize(at_end.error()),
            "UnexpectedEof: expected `)`, found `<eof>` [8..8) hint: while parsing node pattern");
}

TEST(PatternParserTest, RecordsAndSpans) {
  auto statement = parse_query("MATCH p = shortestPath((a:A|B)-[r:T*2]->(b $m)) RETURN p");
  ASSERT_TRUE(statement.has_value());
  // `match` and the references below it point into `statement`, which has to stay alive while they
  // are used.
  const auto& match = statement->first.clauses[0].as<Clause::Match>();
  const PathPattern& path = match.patterns[0];
  EXPECT_EQ(path.span, (Span{6, 46}));  // the wrapper's ")" is not included
  EXPECT_EQ(path.selector, ShortestPathKind::kShortestPath);
  // The element starts at the inner `(`, offset 23, whereas the path that holds it starts at the
  // variable `p`, offset 6.
  EXPECT_EQ(path.element.span, (Span{23, 46}));
  EXPECT_TRUE(path.element.start.any_label);
  EXPECT_EQ(path.element.start.span, (Span{23, 30}));
  const RelPattern& rel = path.element.steps[0].relationship;
  // A relationship's span runs from its first dash to the arrowhead, so it ends where the next
  // node begins: `-[r:T*2]->` takes the 10 bytes from 30 to 40.
  EXPECT_EQ(rel.span, (Span{30, 40}));
  EXPECT_EQ(rel.direction, Direction::kOutgoing);
  EXPECT_EQ(rel.length, (VarLength{LengthCount{2}, LengthCount{2}}));
  // `std::get` throws if the node holds a property map or no properties, which fails the test.
  const auto& props = std::get<PropertiesParam>(path.element.steps[0].node.properties);
  EXPECT_EQ(props.name, "m");
  // The span includes the `$`, although `name` does not.
  EXPECT_EQ(props.span, (Span{43, 45}));
  // The clause ends where its last path ends, so the closing parenthesis of `shortestPath(` is
  // outside this span as well.
  EXPECT_EQ(statement->first.clauses[0].span, (Span{0, 46}));

  // A bracketless relationship has nothing but its direction.
  auto plain = parse_query("MATCH (a)<--(b) RETURN a");
  ASSERT_TRUE(plain.has_value());
  const RelPattern& bare = plain->first.clauses[0].as<Clause::Match>().patterns[0].element.steps[0].relationship;
  // The initialiser follows the field order of `RelPattern`: variable, types, direction, length,
  // properties, span. The comparison covers the span too, here the three bytes of `<--`.
  EXPECT_EQ(bare, (RelPattern{std::nullopt, {}, Direction::kIncoming, std::nullopt, NoProperties{}, {9, 12}}));
}

}  // namespace
}  // namespace korvel::cypher
