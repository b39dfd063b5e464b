#include "korvel/cypher/expr.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>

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

// Generated queries hold flat chains of one operator with 100,000 terms: they parse, and the tree
// is copied, compared, walked and destroyed without deep recursion (ASan would report the stack).
TEST(ExprTest, LongFlatChains) {
  constexpr int kTerms = 100000;
  auto chain = [](std::string_view first, std::string_view op, std::string_view term) {
    std::string text = "RETURN ";
    text += first;
    for (int i = 1; i < kTerms; ++i) text.append(op).append(term);
    return text;
  };
  struct Case {
    std::string text;
    BinaryOp op;
    std::set<std::string> variables;
  };
  const Case cases[] = {
      {chain("a", " OR ", "b"), BinaryOp::kOr, {"a", "b"}},
      {chain("1", " + ", "1"), BinaryOp::kAdd, {}},
      {chain("x.k = 1", " AND ", "y.k <> 2"), BinaryOp::kAnd, {"x", "y"}},
      {chain("n:L", ":", "L"), BinaryOp::kAnd, {"n"}},  // a label test per label
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    auto statement = parse_query(c.text);
    ASSERT_TRUE(statement.has_value()) << statement.error().display();
    const Expr& top = first_item(*statement);

    // Left-deep: the spine holds every operator, each right operand is one term.
    std::size_t spine = 0;
    const Expr* e = &top;
    for (; e->is<Expr::Binary>() && e->as<Expr::Binary>().op == c.op; e = &*e->as<Expr::Binary>().left) {
      ++spine;
    }
    EXPECT_EQ(spine, static_cast<std::size_t>(kTerms - 1));
    EXPECT_EQ(e->span.start, std::string_view("RETURN ").size());
    EXPECT_EQ(top.span.end, c.text.size());

    std::set<std::string> names;
    collect_expr_variables(top, names);
    EXPECT_EQ(names, c.variables);
    const std::size_t nodes = count_expr_nodes(top);
    EXPECT_GE(nodes, static_cast<std::size_t>(2 * kTerms - 1));

    Expr copy = clone_expr(top);
    EXPECT_EQ(copy, top);
    EXPECT_EQ(count_expr_nodes(copy), nodes);
    // A difference at the bottom of the spine is seen.
    Expr* bottom = &copy;
    while (bottom->is<Expr::Binary>()) bottom = &*bottom->as<Expr::Binary>().left;
    bottom->span.end += 1;
    EXPECT_NE(copy, top);
    copy = top;  // assignment copies too, and drops the old chain
    EXPECT_EQ(copy, top);
  }

  // Real nesting is still bounded: parentheses, and a chain whose operator keeps changing.
  std::string nested = "RETURN 1";
  for (int i = 0; i < 200; ++i) nested = "RETURN (" + nested.substr(7) + ") + 1";
  EXPECT_EQ(parse_query(nested).error().kind, ParseErrorKind::kRecursionLimit);
  std::string alternating = "RETURN 1";
  for (int i = 0; i < 600; ++i) alternating += " + 1 - 1";
  auto refused = parse_query(alternating);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "expression tree exceeds the limit of 1000 levels");
  // A shorter mixed chain, and a long chain of one operator with nested operands, are fine.
  std::string mixed = "RETURN 1";
  for (int i = 0; i < 400; ++i) mixed += " + 1 - 1";
  EXPECT_TRUE(parse_query(mixed).has_value());
  EXPECT_TRUE(parse_query(chain("[1, [2, {a: (3 - 4)}]]", " OR ", "(x.y IN [1] AND NOT z)")).has_value());
}

}  // namespace
}  // namespace korvel::cypher
