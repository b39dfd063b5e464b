/*
 * Feeds query text to parse_query and checks the outcome, mostly by rewriting it as one line of
 * text and comparing that with an expected line. Successes and failures go through the same
 * helper, so both tables share one row format. The text of a successful parse carries no
 * positions, so a separate test reads spans and flags straight from the tree, and a last one nests
 * clauses beyond the recursion limit. Spans are offsets into the query with the end excluded.
 */
#include <string>

#include <gtest/gtest.h>

#include "korvel/cypher/parser.h"
#include "syntax_summary.h"

namespace korvel::cypher {
namespace {

using testing::summarize;

// Failures get the prefix "error " ahead of the kind, message, span and any hint, so a table row
// states outright whether the query should parse.
std::string parse(const std::string& query) {
  auto statement = parse_query(query);
  if (!statement) return "error " + summarize(statement.error());
  return summarize(*statement);
}

struct Case {
  std::string query;
  std::string expected;
};

TEST(ClauseParserTest, Queries) {
  // The expected text is a normal form, not an echo. Keywords come out in capitals, comments and
  // trailing semicolons vanish, and the default ASC is dropped. Operators go in front, so m.x > 1
  // becomes (> (. m x) 1). A length of *2 is spelled as the range *2..2, the last part of a dotted
  // procedure name is set off by ::, and a call without parentheses gets an empty argument list.
  // Words such as show, call and explain still work as names where the grammar leaves room for
  // them.
  const Case cases[] = {
      {"match (n) return n", "MATCH (n) RETURN n"},
      {"MATCH (n) RETURN n;;;", "MATCH (n) RETURN n"},
      {"OPTIONAL MATCH (n)-->(m) WHERE m.x > 1 RETURN m", "OPTIONAL MATCH (n)-->(m) WHERE (> (. m x) 1) RETURN m"},
      {"MATCH (a), (b) RETURN DISTINCT a AS x, b.y ORDER BY x DESC, b.y ASC, a descending SKIP 1 LIMIT $n",
       "MATCH (a), (b) RETURN DISTINCT a AS x, (. b y) ORDER BY x DESC, (. b y), a DESC SKIP 1 LIMIT $n"},
      {"MATCH (n) WITH n, count(*) AS c ORDER BY c LIMIT 3 WHERE c > 1 RETURN *",
       "MATCH (n) WITH n, (call count *) AS c ORDER BY c LIMIT 3 WHERE (> c 1) RETURN *"},
      {"UNWIND [1, 2] AS x RETURN x", "UNWIND [1, 2] AS x RETURN x"},
      {"CREATE (a:A {k: 1})-[:R]->(b), (c)", "CREATE (a:A {k: 1})-[:R]->(b), (c)"},
      {"CREATE (n:A:B)-[*2]->(m)", "CREATE (n:A:B)-[*2..2]->(m)"},
      {"MERGE (n:A {k: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n:X ON CREATE SET n += $p",
       "MERGE (n:A {k: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n:X ON CREATE SET n += $p"},
      {"MATCH (n) SET n = {a: 1}, n += {b: 2}, n:A:B, n.c = 3",
       "MATCH (n) SET n = {a: 1}, n += {b: 2}, n:A:B, n.c = 3"},
      {"MATCH (n) SET n.`end` = 1 REMOVE n.`end`, n:A:B", "MATCH (n) SET n.`end` = 1 REMOVE n.`end`, n:A:B"},
      {"MATCH (a), (b) DETACH DELETE a, b", "MATCH (a), (b) DETACH DELETE a, b"},
      {"MATCH (a) DELETE a", "MATCH (a) DELETE a"},
      {"FOREACH (x IN [1, 2] | CREATE (n {v: x}) SET n.w = 1)",
       "FOREACH (x IN [1, 2] | CREATE (n {v: x}) SET n.w = 1)"},
      {"FOREACH (x IN xs | FOREACH (y IN x | MATCH (n) RETURN n))",
       "FOREACH (x IN xs | FOREACH (y IN x | MATCH (n) RETURN n))"},
      {"CALL { MATCH (n) RETURN n UNION RETURN 1 AS n } RETURN n",
       "CALL { MATCH (n) RETURN n UNION RETURN 1 AS n } RETURN n"},
      {"CALL { RETURN 1 UNION ALL RETURN 2 }", "CALL { RETURN 1 UNION ALL RETURN 2 }"},
      {"CALL db.index.vector.queryNodes('i', 3, $v) YIELD node AS n, score RETURN n",
       "CALL db.index.vector::queryNodes('i', 3, $v) YIELD node AS n, score RETURN n"},
      {"CALL foo()", "CALL foo()"},
      {"CALL db.labels", "CALL db::labels()"},
      {"MATCH (n) RETURN n UNION MATCH (m) RETURN m UNION ALL RETURN 1",
       "MATCH (n) RETURN n UNION MATCH (m) RETURN m UNION ALL RETURN 1"},
      {"EXPLAIN MATCH (n) RETURN n", "EXPLAIN MATCH (n) RETURN n"},
      {"explain raw verbose RETURN 1", "EXPLAIN RAW VERBOSE RETURN 1"},
      {"EXPLAIN VERBOSE RETURN 1", "EXPLAIN VERBOSE RETURN 1"},
      {"RETURN explain(1)", "RETURN (call explain 1)"},
      {"MATCH (show) RETURN show.call", "MATCH (show) RETURN (. show call)"},
      {"// comment\nRETURN 1 /* done */", "RETURN 1"},
  };
  // The query is streamed to identify the failing row, and EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(parse(c.query), c.expected) << c.query;
}

TEST(ClauseParserTest, Errors) {
  // The span covers the first `order`, in the pattern; parsing stops there, so the second one in
  // RETURN is not reported.
  const std::string reserved_order =
      "error ReservedKeyword: `ORDER` is a reserved Cypher keyword and cannot be used as an identifier "
      "here; write it in backticks (`order`) to use it as a name [7..12) hint: quote it as `` `order` `` to use it as a label or variable name";
  // A reserved word is refused even as a property name after a dot, where `end` in backticks is
  // accepted by the table of valid queries.
  const std::string reserved_end =
      "error ReservedKeyword: `END` is a reserved Cypher keyword and cannot be used as an identifier "
      "here; write it in backticks (`end`) to use it as a name [16..19) hint: quote it as `` `end` `` to use it as a label or variable name";
  // An error at the end of the input usually has an empty span there: RETURN 1 UNION is 14
  // characters long and reports [14..14). Its kind is not always UnexpectedEof, since a lone
  // OPTIONAL or an unfinished SET item gives UnexpectedToken. ORDER BY, SKIP and LIMIT have a
  // fixed order; one that comes too late is read as the start of a new clause, hence the message
  // about a clause keyword. A query left with no clauses, such as one opening with UNION, reports
  // [0..0).
  const Case cases[] = {
      {"", "error UnexpectedEof: query is empty [0..0)"},
      {"  // only a comment", "error UnexpectedEof: query is empty [0..0)"},
      {";", "error UnexpectedEof: query has no clauses [0..0)"},
      {"RETURN 1 UNION", "error UnexpectedEof: query has no clauses [14..14)"},
      {"UNION RETURN 1", "error UnexpectedEof: query has no clauses [0..0)"},
      {"MATCH (n) RETURN n; MATCH (m) RETURN m",
       "error UnexpectedToken: expected end of input, found `MATCH` [20..25)"},
      {"`SHOW` INDEXES", "error UnexpectedToken: expected a clause keyword, found `identifier` [0..6)"},
      {"MATCH (n) WHERE n.x = 1 WHERE n.y = 2 RETURN n",
       "error UnexpectedToken: expected a clause keyword, found `WHERE` [24..29)"},
      {"MATCH (n) RETURN n LIMIT 1 SKIP 1", "error UnexpectedToken: expected a clause keyword, found `SKIP` [27..31)"},
      {"MATCH (n) RETURN n SKIP 1 ORDER BY n", "error UnexpectedToken: expected a clause keyword, found `ORDER` [26..31)"},
      {"MATCH (n) RETURN n ORDER n", "error UnexpectedToken: expected `BY`, found `identifier` [25..26)"},
      {"OPTIONAL RETURN 1", "error UnexpectedToken: expected `MATCH` after `OPTIONAL` [9..15)"},
      {"OPTIONAL", "error UnexpectedToken: expected `MATCH` after `OPTIONAL` [8..8)"},
      {"MATCH (order) RETURN order", reserved_order},
      {"MERGE (n:A) ON DELETE SET n.x = 1", "error UnexpectedToken: expected `MATCH` or `CREATE` after `ON` [15..21)"},
      {"MERGE (n) ON", "error UnexpectedToken: expected `MATCH` or `CREATE` after `ON` [12..12)"},
      {"MERGE (n) ON MATCH n.x = 1", "error UnexpectedToken: expected `SET`, found `identifier` [19..20)"},
      {"MERGE (a), (b)", "error UnexpectedToken: expected a clause keyword, found `,` [9..10)"},
      {"MATCH (n) SET n.end = 1", reserved_end},
      {"MATCH (n) REMOVE n.end",
       "error ReservedKeyword: `END` is a reserved Cypher keyword and cannot be used as an identifier "
       "here; write it in backticks (`end`) to use it as a name [19..22) hint: quote it as `` `end` `` to use it as a label or variable name"},
      {"MATCH (n) SET n + 1", "error UnexpectedToken: expected `.`, `=`, `+=`, or `:` in SET item [16..17)"},
      {"MATCH (n) SET n", "error UnexpectedToken: expected `.`, `=`, `+=`, or `:` in SET item [15..15)"},
      {"MATCH (n) SET n.x += 1", "error UnexpectedToken: expected `=`, found `+` [18..19)"},
      {"MATCH (n) REMOVE n", "error UnexpectedToken: expected `.` or `:` in REMOVE item [18..18)"},
      {"MATCH (n) REMOVE n = 1", "error UnexpectedToken: expected `.` or `:` in REMOVE item [19..20)"},
      {"MATCH (a) DETACH a", "error UnexpectedToken: expected `DELETE`, found `identifier` [17..18)"},
      {"UNWIND [1] x", "error UnexpectedToken: expected `AS`, found `identifier` [11..12)"},
      {"FOREACH (x IN [1,2] | )",
       "error UnexpectedToken: FOREACH body must contain at least one update clause [0..23)"},
      {"FOREACH (x IN [1,2] | CREATE (n)", "error UnexpectedEof: unterminated FOREACH: expected `)` [32..32)"},
      {"FOREACH (x IN xs CREATE (n))", "error UnexpectedToken: expected `|`, found `CREATE` [17..23)"},
      {"CALL { }", "error UnexpectedToken: CALL subquery body must contain at least one clause [7..7)"},
      {"CALL { RETURN 1 UNION }", "error UnexpectedToken: CALL subquery body must contain at least one clause [22..22)"},
      {"CALL { RETURN 1", "error UnexpectedEof: unterminated CALL subquery: expected `}` [15..15)"},
      {"CALL { RETURN 1; }", "error UnexpectedToken: expected a clause keyword, found `;` [15..16)"},
      {"CALL { RETURN 1 } IN TRANSACTIONS", "error UnexpectedToken: expected a clause keyword, found `IN` [18..20)"},
      {"CALL foo() YIELD *", "error UnexpectedToken: expected identifier, found `*` [17..18)"},
      {"CALL foo() YIELD a WHERE a > 1", "error UnexpectedToken: expected a clause keyword, found `WHERE` [19..24)"},
      {"CALL foo(1", "error UnexpectedEof: expected `)`, found `<eof>` [10..10)"},
      {"WHERE x RETURN 1", "error UnexpectedToken: expected a clause keyword, found `WHERE` [0..5)"},
      {"RETURN 1 AS", "error UnexpectedEof: expected identifier, found end of input [11..11)"},
      {"RETURN 1 AS match", "error ReservedKeyword: `MATCH` is a reserved Cypher keyword and cannot be used as an identifier here; write it in backticks (`match`) to use it as a name [12..17) hint: quote it as `` `match` `` to use it as a label or variable name"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.query), c.expected) << c.query;
}

TEST(ClauseParserTest, RecordsAndSpans) {
  auto statement = parse_query("EXPLAIN OPTIONAL MATCH (n) WHERE n.a RETURN n UNION ALL RETURN 1 AS n");
  // The ASSERT ends the test on a failed parse, because the following lines dereference the
  // result.
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(statement->span, (Span{0, 69}));
  // The statement's span includes EXPLAIN, while its first query starts after that word, at 8, and
  // ends before UNION.
  EXPECT_EQ(statement->first.span, (Span{8, 45}));
  // The clause runs from OPTIONAL to the end of its WHERE condition.
  EXPECT_EQ(statement->first.clauses[0].span, (Span{8, 36}));
  EXPECT_TRUE(statement->first.clauses[0].as<Clause::Match>().optional);
  ASSERT_EQ(statement->unions.size(), 1u);
  EXPECT_TRUE(statement->unions[0].all);
  // A union part starts at the word UNION, at 46, and not at the RETURN that follows it.
  EXPECT_EQ(statement->unions[0].span, (Span{46, 69}));

  auto set = parse_query("MATCH (n) SET n.c = 3, n:A");
  ASSERT_TRUE(set.has_value());
  const auto& items = set->first.clauses[1].as<Clause::Set>().items;
  const auto& property = std::get<SetItem::Property>(items[0].item);
  EXPECT_EQ(property.target.base.span, (Span{14, 17}));  // the variable covers `n.c`
  // The identifier inside the variable keeps the narrow span of `n`, so code that wants to point
  // at the name alone has to read it here.
  EXPECT_EQ(property.target.base.as<Expr::Variable>().identifier.span, (Span{14, 15}));
  EXPECT_EQ(items[0].span, (Span{14, 21}));
  // Items exclude the comma and space between them, which is why the first ends at 21 and this one
  // starts at 23.
  EXPECT_EQ(items[1].span, (Span{23, 26}));

  auto merge = parse_query("MERGE (n) ON CREATE SET n.a = 1");
  ASSERT_TRUE(merge.has_value());
  // The action's span begins at CREATE, leaving out the ON before it at 10.
  EXPECT_EQ(merge->first.clauses[0].as<Clause::Merge>().actions[0].span, (Span{13, 31}));

  auto call = parse_query("CALL { RETURN 1 UNION RETURN 2 } RETURN 3");
  ASSERT_TRUE(call.has_value());
  const Clause& call_clause = call->first.clauses[0];
  EXPECT_EQ(call_clause.span, (Span{0, 32}));
  const Statement& body = *call_clause.as<Clause::CallSubquery>().body;
  // The body reaches to the closing brace at 31 and so takes in the space before it, while its
  // union part below ends with the last token, at 30.
  EXPECT_EQ(body.span, (Span{7, 31}));
  // The body is a Statement like the outer one and has the same explain flags, which stay unset
  // here.
  EXPECT_FALSE(body.explain || body.explain_raw || body.explain_verbose);
  EXPECT_EQ(body.unions[0].span, (Span{16, 30}));

  auto ticks = parse_query("MATCH (`my var`) RETURN `my var`");
  ASSERT_TRUE(ticks.has_value());
  const auto& variable = *ticks->first.clauses[0].as<Clause::Match>().patterns[0].element.start.variable;
  // The name holds the six characters between the backticks, while the span, eight wide, takes in
  // the backticks too.
  EXPECT_EQ(variable, (Ident{"my var", {7, 15}, true}));

  auto detach = parse_query("MATCH (a) DETACH DELETE a");
  ASSERT_TRUE(detach.has_value());
  // The span starts at DETACH, not at DELETE.
  EXPECT_EQ(detach->first.clauses[1].span, (Span{10, 25}));
}

// FOREACH bodies, CALL subqueries and EXISTS subqueries nest toward the same limit as expressions.
TEST(ClauseParserTest, ClauseNestingIsBounded) {
  // Wraps one CREATE in the given number of FOREACH clauses and closes each with its own
  // parenthesis, so depth is the only thing that can make the text fail.
  auto foreach_nest = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "FOREACH (x IN [] | ";
    text += "CREATE ()";
    return text + std::string(levels, ')');
  };
  EXPECT_TRUE(parse_query(foreach_nest(100)).has_value());
  // 129 is one more than the limit of 128 named in the message. Together with the 100 levels
  // accepted above, this leaves the exact turning point for clauses unpinned.
  auto foreach_error = parse_query(foreach_nest(129));
  ASSERT_FALSE(foreach_error.has_value());
  EXPECT_EQ(foreach_error.error().kind, ParseErrorKind::kRecursionLimit);
  // The wording speaks of expressions although only clauses are nested here, because both count
  // toward one limit.
  EXPECT_EQ(foreach_error.error().message, "expression nesting exceeds the limit of 128");

  auto call_nest = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "CALL { ";
    text += "RETURN 1";
    for (int i = 0; i < levels; ++i) text += " }";
    return text;
  };
  EXPECT_TRUE(parse_query(call_nest(100)).has_value());
  // A depth far beyond the limit must come back as an ordinary parse error rather than exhaust the
  // stack through recursion.
  EXPECT_EQ(parse_query(call_nest(1000)).error().kind, ParseErrorKind::kRecursionLimit);

  std::string exists = "MATCH (n) WHERE ";
  // The braces are never closed. The limit has to stop the parser on the way in, before it could
  // reach the end of the text and report them as unterminated.
  for (int i = 0; i < 1000; ++i) exists += "EXISTS { MATCH (n) WHERE ";
  EXPECT_EQ(parse_query(exists + "true").error().kind, ParseErrorKind::kRecursionLimit);
}

}  // namespace
}  // namespace korvel::cypher
