/*
 * Checks the parsing of schema statements: SHOW, DROP and CREATE for indexes and constraints.
 * `parse` takes a complete query and returns either the rendered statement or the rendered error,
 * and two tables compare that string with the expected one. The final test looks at the records
 * themselves, for spans, unset options and the split between schema statements and ordinary
 * clauses.
 */
#include <string>

#include <gtest/gtest.h>

#include "korvel/cypher/parser.h"
#include "syntax_summary.h"

namespace korvel::cypher {
namespace {

using testing::summarize;

// The query is passed on unchanged, so expected spans count from the start of the row's own text.
// The `error ` prefix keeps a diagnostic from being taken for a rendered statement.
std::string parse(const std::string& query) {
  auto statement = parse_query(query);
  if (!statement) return "error " + summarize(statement.error());
  return summarize(*statement);
}

// `expected` is the normalised statement, or the error text with its `error ` prefix.
struct Case {
  std::string query;
  std::string expected;
};

TEST(SchemaParserTest, Statements) {
  // A complete statement, used both alone and with a WITH block appended, so the two rows differ
  // only in their options.
  const std::string vector = "CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 384";
  // Rows with different spellings share one result. Singular and plural SHOW targets both render
  // as plural, `DROP FULLTEXT INDEX` renders as a plain `DROP INDEX`, and the `FOR (n:Person) ON
  // (n.name)` and `ON :Person(name)` forms give the same index. Metric names, option names and
  // option values ignore case. When an option is repeated the last value stays: `r: 1, r: 2` gives
  // r=2. The dimension rows cover both ends of the accepted range, 0 and 4294967295.
  const Case cases[] = {
      {"SHOW INDEXES", "SHOW INDEXES"},
      {"show index", "SHOW INDEXES"},
      {"SHOW Constraints", "SHOW CONSTRAINTS"},
      {"SHOW CONSTRAINT", "SHOW CONSTRAINTS"},
      {"SHOW INDEXES RETURN 1", "SHOW INDEXES RETURN 1"},
      {"DROP FULLTEXT INDEX docs", "DROP INDEX docs"},
      {"DROP INDEX docs IF EXISTS", "DROP INDEX docs IF EXISTS"},
      {"drop vector index `v 1` if exists", "DROP VECTOR INDEX `v 1` IF EXISTS"},
      {"CREATE INDEX FOR (n:Person) ON (n.name)", "CREATE INDEX :Person(name)"},
      {"CREATE INDEX ON :Person(name)", "CREATE INDEX :Person(name)"},
      {"CREATE INDEX person_name IF NOT EXISTS FOR (p:Person) ON (x.name)",
       "CREATE INDEX person_name IF NOT EXISTS :Person(name)"},
      {"CREATE CONSTRAINT FOR (b:Book) REQUIRE b.isbn IS UNIQUE", "CREATE CONSTRAINT :Book(isbn) UNIQUE"},
      {"CREATE CONSTRAINT c1 ON (b:Book) ASSERT (b.isbn, b.ed) IS UNIQUE",
       "CREATE CONSTRAINT c1 :Book(isbn, ed) UNIQUE"},
      {"CREATE CONSTRAINT IF NOT EXISTS FOR (b:Book) REQUIRE (b.isbn) IS UNIQUE",
       "CREATE CONSTRAINT IF NOT EXISTS :Book(isbn) UNIQUE"},
      {vector, "CREATE VECTOR INDEX emb :Doc(embedding) cosine 384"},
      {vector + " WITH {quantization: int8}", "CREATE VECTOR INDEX emb :Doc(embedding) cosine 384 int8"},
      {"CREATE VECTOR INDEX `e` IF NOT EXISTS ON :Doc(e) METRIC Cosine DIMENSION 0",
       "CREATE VECTOR INDEX `e` IF NOT EXISTS :Doc(e) cosine 0"},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC EUCLIDEAN DIMENSION 4294967295 WITH {R: 32, L_BUILD: 64, Alpha: 1}",
       "CREATE VECTOR INDEX e :D(p) euclidean 4294967295 r=32 l_build=64 alpha=1"},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC dot DIMENSION 3 WITH {alpha: 1.5, r: 1, r: 2, quantization: NONE}",
       "CREATE VECTOR INDEX e :D(p) dot 3 r=2 alpha=1.5"},
      {"CREATE FULLTEXT INDEX t ON :Doc(title, body)", "CREATE FULLTEXT INDEX t :Doc(title, body)"},
      {"CREATE FULLTEXT INDEX t IF NOT EXISTS ON :Doc(title)", "CREATE FULLTEXT INDEX t IF NOT EXISTS :Doc(title)"},
  };
  // Each row is checked even after a mismatch, and the query is printed to identify it.
  for (const Case& c : cases) EXPECT_EQ(parse(c.query), c.expected) << c.query;
}

TEST(SchemaParserTest, Errors) {
  // Unlike the string of the same name in the test above, this one stops after `METRIC ` and is
  // not a statement by itself. It is 50 bytes long, so a bad metric is reported from offset 50,
  // and after `cosine DIMENSION ` the dimension starts at 50 + 17 = 67. Editing this text shifts
  // the spans of all the rows built on it.
  const std::string vector = "CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC ";
  // Keywords count only when unquoted, so a backticked `INDEXES` or `cosine` is rejected as an
  // identifier. `FOR` goes with `REQUIRE` and `ON` with `ASSERT`; a mixed pair fails at the second
  // word. An option block may be neither empty nor end in a comma. Most errors point at one token,
  // but int8 with a metric other than cosine is a conflict between two parts of the statement, so
  // its span covers the whole text, [0..93). Option names appear in lower case in messages, even
  // if the query wrote `L_build`.
  const Case cases[] = {
      {"SHOW INDEXS", "error UnexpectedToken: expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `identifier` [5..11)"},
      {"SHOW", "error UnexpectedToken: expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found end of input [4..4)"},
      {"SHOW `INDEXES`", "error UnexpectedToken: expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `identifier` [5..14)"},
      {"DROP INDEX docs IF NOT EXISTS", "error UnexpectedToken: expected `EXISTS`, found `NOT` [19..22)"},
      {"DROP CONSTRAINT c1", "error UnexpectedToken: expected `INDEX`, found `identifier` [5..15)"},
      {"DROP INDEX", "error UnexpectedEof: expected identifier, found end of input [10..10)"},
      {"CREATE INDEX ON Person(name)", "error UnexpectedToken: expected `:`, found `identifier` [16..22)"},
      {"CREATE INDEX ON :Person(name", "error UnexpectedEof: expected `)`, found `<eof>` [28..28) hint: while parsing index target"},
      {"CREATE INDEX FOR (n:P) (n.x)",
       "error UnexpectedToken: expected `ON`, found `(` [23..24) hint: while parsing index requires `ON (n.prop)`"},
      {"CREATE INDEX i IF EXISTS FOR (n:P) ON (n.x)",
       "error UnexpectedToken: expected `NOT`, found `identifier` [18..24) hint: while parsing `IF NOT EXISTS`"},
      {"CREATE INDEX `i` FOR (n:P) ON (n.x)", "error UnexpectedToken: expected `FOR`, found `identifier` [13..16)"},
      {"CREATE CONSTRAINT FOR (b:Book) ASSERT b.isbn IS UNIQUE",
       "error UnexpectedToken: expected `REQUIRE`, found `identifier` [31..37)"},
      {"CREATE CONSTRAINT FOR (b:Book) REQUIRE b.isbn UNIQUE",
       "error UnexpectedToken: expected `IS`, found `identifier` [46..52) hint: while parsing constraint requires `IS UNIQUE`"},
      {"CREATE CONSTRAINT ON (b:Book) ASSERT (b.isbn IS UNIQUE",
       "error UnexpectedToken: expected `)`, found `IS` [45..47) hint: while parsing constraint property list"},
      {"CREATE CONSTRAINT FOR (b:Book) REQUIRE b.isbn IS NODE KEY",
       "error UnexpectedToken: expected `UNIQUE`, found `identifier` [49..53)"},
      {vector + "cosine DIMENSION 384 WITH {quantization: 'int8'}",
       "error UnexpectedToken: expected identifier, found `string literal` [91..97)"},
      {vector + "dot DIMENSION 384 WITH {quantization: int8}",
       "error UnexpectedToken: int8 quantization requires METRIC cosine [0..93)"},
      {vector + "cosine DIMENSION 384 WITH {quantization: int4}",
       "error UnexpectedToken: unknown quantization `int4` (expected none or int8) [91..95)"},
      {vector + "cosine DIMENSION 4294967296",
       "error InvalidNumber: DIMENSION must be a non-negative integer that fits in u32, got 4294967296 [67..77)"},
      {vector + "cosine DIMENSION 3.5", "error UnexpectedToken: expected DIMENSION integer, found `float literal` [67..70)"},
      {vector + "cosine DIMENSION", "error UnexpectedEof: expected DIMENSION integer, found end of input [66..66)"},
      {vector + "'cosine' DIMENSION 3",
       "error UnexpectedToken: expected a metric (cosine, dot, or euclidean), found `string literal` [50..58)"},
      {vector + "`cosine` DIMENSION 3",
       "error UnexpectedToken: expected a metric (cosine, dot, or euclidean), found `identifier` [50..58)"},
      {vector, "error UnexpectedEof: expected a metric (cosine, dot, or euclidean), found end of input [50..50)"},
      {vector + "cosine DIMENSION 3 WITH {ef: 10}",
       "error UnexpectedToken: unknown vector-index option `ef` (expected r, l_build, alpha, or quantization) [75..77)"},
      {vector + "cosine DIMENSION 3 WITH {}", "error UnexpectedToken: expected identifier, found `}` [75..76)"},
      {vector + "cosine DIMENSION 3 WITH {r: 1,}", "error UnexpectedToken: expected identifier, found `}` [80..81)"},
      {vector + "cosine DIMENSION 3 WITH {r: 1.5}", "error UnexpectedToken: expected r integer, found `float literal` [78..81)"},
      {vector + "cosine DIMENSION 3 WITH {L_build:", "error UnexpectedEof: expected l_build integer, found end of input [83..83)"},
      {vector + "cosine DIMENSION 3 WITH {alpha: -1}", "error UnexpectedToken: expected alpha number, found `-` [82..83)"},
      {"CREATE VECTOR INDEX IF NOT EXISTS emb ON :Doc(e) METRIC cosine DIMENSION 3",
       "error UnexpectedToken: expected `ON`, found `NOT` [23..26) hint: while parsing vector-index target"},
      {"CREATE VECTOR INDEX e ON :Doc e METRIC cosine DIMENSION 3",
       "error UnexpectedToken: expected `(`, found `identifier` [30..31)"},
      {"CREATE VECTOR INDEX e ON :Doc(1) METRIC cosine DIMENSION 3",
       "error UnexpectedToken: expected identifier, found `integer literal` [30..31) hint: vector-index property goes in parentheses"},
      {"CREATE VECTOR INDEX e ON :Doc(end) METRIC cosine DIMENSION 3",
       "error ReservedKeyword: `END` is a reserved Cypher keyword and cannot be used as an identifier here; write it in backticks (`end`) to use it as a name [30..33) hint: vector-index property goes in parentheses"},
      {"CREATE FULLTEXT INDEX t ON :Doc()",
       "error UnexpectedToken: expected identifier, found `)` [32..33) hint: fulltext-index properties go in parentheses"},
      {"CREATE FULLTEXT INDEX t :Doc(a)",
       "error UnexpectedToken: expected `ON`, found `:` [24..25) hint: while parsing fulltext-index target"},
  };
  // The error's kind, message, span and hint are compared as one string, so rewording a parser
  // message means updating its rows here.
  for (const Case& c : cases) EXPECT_EQ(parse(c.query), c.expected) << c.query;
}

TEST(SchemaParserTest, RecordsAndSpans) {
  auto statement = parse_query("CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION 8 WITH {r: 18446744073}");
  ASSERT_TRUE(statement.has_value());
  const Clause& clause = statement->first.clauses[0];
  EXPECT_TRUE(clause.is_schema_statement());
  // The span reaches the closing brace of the option block, which is the end of the 78-byte query.
  EXPECT_EQ(clause.span, (Span{0, 78}));
  const auto& index = clause.as<Clause::CreateVectorIndex>();
  // This value does not fit in 32 bits, so the row fails if `r` is ever narrowed to the range that
  // DIMENSION has.
  EXPECT_EQ(index.options.r, 18446744073u);
  // An option that was not given stays empty, which differs from being given a value. Quantization
  // has no empty state here and falls back to `kNone`.
  EXPECT_FALSE(index.options.l_build.has_value());
  EXPECT_EQ(index.options.quantization, Quantization::kNone);

  auto constraint = parse_query("CREATE CONSTRAINT FOR (b:Book) REQUIRE b.isbn IS UNIQUE");
  ASSERT_TRUE(constraint.has_value());
  const auto& record = constraint->first.clauses[0].as<Clause::CreateConstraint>();
  // The fields are the name, its span and whether it was quoted. The span covers `Book` alone,
  // without the variable or the colon.
  EXPECT_EQ(record.label, (Ident{"Book", {25, 29}, false}));
  // Only the property name is kept: the span starts at 41, after the `b.` at 39.
  EXPECT_EQ(record.properties, (std::vector<Ident>{{"isbn", {41, 45}, false}}));
  EXPECT_EQ(constraint->first.clauses[0].span, (Span{0, 55}));
  // The counterpart of the check above: a MATCH clause must not count as a schema statement.
  EXPECT_FALSE(parse_query("MATCH (n) RETURN n")->first.clauses[0].is_schema_statement());
}

}  // namespace
}  // namespace korvel::cypher
