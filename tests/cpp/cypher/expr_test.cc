#include "korvel/cypher/expr.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "korvel/cypher/clause.h"
#include "korvel/cypher/parser.h"

namespace korvel::cypher {
namespace {

Expr literal(LiteralValue value, Span span = {0, 1}) { return Expr{Expr::Literal{std::move(value)}, span}; }

const Expr& first_item(const Statement& statement, std::size_t i = 0) {
  return statement.first.clauses.at(0).as<Clause::Return>().projection.items.at(i).expr;
}

TEST(ExprTest, StructuralEquality) {
  const Expr nan = literal(std::numeric_limits<double>::quiet_NaN());
  EXPECT_NE(nan, clone_expr(nan));
  EXPECT_EQ(literal(0.0), literal(-0.0));
  EXPECT_NE(literal(std::int64_t{1}), literal(1.0));
  EXPECT_NE(literal(std::int64_t{1}, {0, 1}), literal(std::int64_t{1}, {2, 3}));

  // The same text at two offsets differs only in its spans.
  auto statement = parse_query("RETURN n.a + 1, n.a + 1");
  ASSERT_TRUE(statement.has_value());
  EXPECT_NE(first_item(*statement, 0), first_item(*statement, 1));

  // A deep clone is equal, owns its children, and survives the original.
  auto rich = parse_query(
      "RETURN [x IN xs WHERE exists((x)-[:R*2..]->(:L {k: $p})) | CASE x WHEN 1 THEN {a: [x]} END], "
      "EXISTS { MATCH (a)-->(b) WHERE b.v > 1 }, [(a)-->(b) | b.name]");
  ASSERT_TRUE(rich.has_value());
  Statement copy = *rich;
  EXPECT_EQ(copy, *rich);
  std::optional<Statement> original = std::move(*rich);
  original.reset();
  EXPECT_EQ(first_item(copy, 1).as<Expr::ExistsSubquery>().body->patterns.size(), 1u);
}

TEST(ExprTest, CollectVariables) {
  auto collect = [](const std::string& text) {
    auto statement = parse_query("RETURN " + text);
    std::set<std::string> names;
    if (!statement) {
      ADD_FAILURE() << text << ": " << statement.error().display();
      return std::vector<std::string>{};
    }
    collect_expr_variables(first_item(*statement), names);
    return std::vector<std::string>(names.begin(), names.end());
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(collect("[x IN n.items WHERE x > m.`limit` | x]"), Names{});
  EXPECT_EQ(collect("CASE a.k WHEN b THEN c ELSE d END"), (Names{"a", "b", "c", "d"}));
  EXPECT_EQ(collect("{k: v}"), Names{"v"});
  EXPECT_EQ(collect("f(a, b)[c][d..e] IN [g] AND h STARTS WITH i AND j IS NULL AND -k"),
            (Names{"a", "b", "c", "d", "e", "g", "h", "i", "j", "k"}));
  EXPECT_EQ(collect("all(x IN xs WHERE x) OR exists((a)) OR EXISTS { (b) } OR [(c)-->() | c] OR $p OR *"),
            Names{});
  EXPECT_EQ(collect("n:A"), Names{"n"});  // the label test's copied base
}

}  // namespace
}  // namespace korvel::cypher
