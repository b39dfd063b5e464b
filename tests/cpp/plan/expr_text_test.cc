// Column names of unaliased items: expressions printed back as canonical Cypher text.
#include <cmath>
#include <limits>

#include "plan_test_util.h"

#include "korvel/plan/expr_text.h"

namespace korvel::plan::testing {
namespace {

// The first RETURN item's expression of `query`, printed.
std::string printed(const std::string& query) {
  auto parsed = cypher::parse_query(query);
  // Returning the error as text makes a query that does not parse fail its comparison with the
  // reason visible, and keeps the result below from being read without a value.
  if (!parsed) return "<parse error: " + parsed.error().message + ">";
  const auto& clauses = parsed->first.clauses;
  // Relies on RETURN being the last clause and holding at least one item.
  const auto& ret = clauses.back().as<cypher::Clause::Return>();
  return expr_to_cypher(ret.projection.items[0].expr);
}

TEST(ExprTextTest, PrintsCanonicalText) {
  // Many outputs differ from their input on purpose. Binary operators always get parentheses,
  // which shows the grouping: a chain of OR nests to the left. Floats keep a decimal point and
  // never use an exponent, so 1.5e-7 is written out, and 2.0 stays distinct from the integer 2. An
  // open length [*] prints as [*..], and backticks remain only around names that need them.
  const std::pair<std::string, std::string> cases[] = {
      {"n.name", "n.name"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT n)", "count(DISTINCT n)"},
      {"a + b * 2", "(a + (b * 2))"},
      {"NOT a", "NOT (a)"},
      {"-1", "-(1)"},
      {"2.0", "2.0"},
      {"2.5", "2.5"},
      {"2", "2"},
      {"0.1", "0.1"},
      {"1.5e-7", "0.00000015"},
      {"toUpper(x)", "toUpper(x)"},
      {"[x IN xs WHERE x > 1 | x * 2]", "[x IN xs WHERE (x > 1) | (x * 2)]"},
      {"CASE WHEN a THEN 1 END", "CASE WHEN a THEN 1 END"},
      {"CASE a.k WHEN b THEN c ELSE d END", "CASE a.k WHEN b THEN c ELSE d END"},
      {"xs[1..3]", "xs[1..3]"},
      {"xs[..3]", "xs[..3]"},
      {"xs[1..]", "xs[1..]"},
      {"xs[0]", "xs[0]"},
      {"exists((a)-[:R]->(b))", "exists((a)-[:R]->(b))"},
      {"exists((a)--(b))", "exists((a)--(b))"},
      {"exists((a)-[*]->(b))", "exists((a)-[*..]->(b))"},
      {"exists((a)-[*2]->(b))", "exists((a)-[*2]->(b))"},
      {"exists((a)-[*1..3]->(b))", "exists((a)-[*1..3]->(b))"},
      {"exists((a)-[*2..]->(b))", "exists((a)-[*2..]->(b))"},
      {"exists((a)-[*$lo..$hi]->(b))", "exists((a)-[*$lo..$hi]->(b))"},
      {"exists((a)<-[r:R|S {k: 1}]-(b))", "exists((a)<-[r:R|S {k: 1}]-(b))"},
      {"exists((a:A|B)--(b))", "exists((a:A|B)--(b))"},
      {"exists((a:A:B {x: $p})--(b))", "exists((a:A:B {x: $p})--(b))"},
      {"EXISTS { MATCH (a)-->(b) WHERE b.x = 1 }", "EXISTS { MATCH (a)-->(b) WHERE (b.x = 1) }"},
      {"[(a)-->(b) WHERE b.x > 0 | b.name]", "[(a)-->(b) WHERE (b.x > 0) | b.name]"},
      {"all(x IN xs WHERE x > 0)", "all(x IN xs WHERE (x > 0))"},
      {"x IN [1, 2]", "(x IN [1, 2])"},
      {"s STARTS WITH 'a'", "(s STARTS WITH 'a')"},
      {"x IS NOT NULL", "(x IS NOT NULL)"},
      {"{k: v, `a b`: 1}", "{k: v, `a b`: 1}"},
      {"$param", "$param"},
      {"true AND null", "(TRUE AND NULL)"},
      {"'it\\'s'", "'it\\'s'"},
      {"'tab\\tback\\\\slash \"q\"'", "'tab\\tback\\\\slash \"q\"'"},
      {"`we``ird`", "`we``ird`"},
      {"plain", "plain"},
      {"`a`.`b`(1)", "a.b(1)"},
      {"a = 1 OR a = 2 OR a = 3", "(((a = 1) OR (a = 2)) OR (a = 3))"},
  };
  for (const auto& [item, expected] : cases) {
    EXPECT_EQ(printed("RETURN " + item), expected) << item;
  }
}

TEST(ExprTextTest, FloatsOutsideTheIntegerRange) {
  const cypher::Span s{0, 0};
  auto text = [&](double d) {
    // The literal is built directly because query text cannot supply these values: a minus sign
    // parses as an operator around a positive number, as -(1) above shows. The index selects the
    // floating-point alternative of the variant explicitly.
    return expr_to_cypher(cypher::Expr(cypher::Expr::Literal{cypher::LiteralValue(std::in_place_index<1>, d)}, s));
  };
  // Negative zero loses its sign.
  EXPECT_EQ(text(-0.0), "0.0");
  EXPECT_EQ(text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(text(std::nan("")), "NaN");
  // Lies beyond the 64-bit integer range, whose upper end is about 9.2e18, and must still print
  // all its digits and the trailing ".0".
  EXPECT_EQ(text(1e20), "100000000000000000000.0");
}

}  // namespace
}  // namespace korvel::plan::testing
