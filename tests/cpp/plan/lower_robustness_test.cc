// Deeply nested and very long queries lower or fail with an error; they never crash, overflow
// the stack or leak (run under ASan and UBSan).
#include <fstream>

#include "plan_test_util.h"

#include "korvel/cypher/parser_state.h"
#include "korvel/plan/expr_text.h"

namespace korvel::plan::testing {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Lowers `query` when it parses; a plan must survive dump, clone, comparison and the walks.
// Returns the lowering error's display text, "" for a plan, or "parse error".
std::string lower_and_exercise(const std::string& query) {
  auto parsed = cypher::parse_query(query);
  if (!parsed) return "parse error";
  auto plan = lower_to_logical_plan(*parsed);
  if (!plan) {
    EXPECT_LE(plan.error().span_.end, query.size());
    EXPECT_LE(plan.error().span_.start, plan.error().span_.end);
    return plan.error().display();
  }
  const LogicalPlan copy = clone_plan(*plan);
  EXPECT_TRUE(plans_equal(*plan, copy));
  EXPECT_FALSE(dump_plan(copy).empty());
  std::set<std::string> names;
  collect_referenced_variables(copy, names);
  bound_variables(copy, names);
  return "";
}

TEST(LowerRobustnessTest, DeepNesting) {
  // Nesting as deep as the parser allows, in the forms lowering walks.
  EXPECT_EQ(lower_and_exercise("RETURN " + repeat("[", 120) + "1" + repeat("]", 120) + " AS x"), "");
  EXPECT_EQ(lower_and_exercise("UNWIND [1] AS x RETURN " + repeat("count(", 100) + "x" +
                               repeat(")", 100) + " AS c"),
            "");
  EXPECT_EQ(lower_and_exercise("RETURN " + repeat("NOT (", 60) + "true" + repeat(")", 60) + " AS b"), "");
  EXPECT_EQ(lower_and_exercise(repeat("CALL { ", 100) + "RETURN 1 AS x" + repeat(" } RETURN x", 100)), "");
  EXPECT_EQ(lower_and_exercise("MATCH (n) WHERE " + repeat("EXISTS { MATCH (n)-->(m) WHERE ", 60) + "m.x = 1" +
                               repeat(" }", 60) + " RETURN n"),
            "");
  EXPECT_EQ(lower_and_exercise("MATCH (a) RETURN [(a)-->(b) WHERE " + repeat("exists((b)-->()) AND ", 200) +
                               "true | b] AS bs"),
            "");
  // Past the parser's nesting limit the query never reaches lowering.
  EXPECT_EQ(lower_and_exercise("RETURN " + repeat("[", 2000) + "1" + repeat("]", 2000)), "parse error");
}

TEST(LowerRobustnessTest, LongChainsOfOneOperator) {
  // `a OR b OR ...` and long AND lists, as generated queries write them, at any length.
  for (std::size_t terms : {900, 100000}) {
    std::string ors = "n.x = 0";
    std::string ands = "n.x <> 0";
    for (std::size_t i = 1; i < terms; ++i) {
      ors += " OR n.x = " + std::to_string(i);
      ands += " AND n.x <> " + std::to_string(i);
    }
    EXPECT_EQ(lower_and_exercise("MATCH (n) WHERE " + ors + " RETURN n"), "");
    EXPECT_EQ(lower_and_exercise("MATCH (n) WHERE " + ands + " RETURN n.x AS x"), "");
    EXPECT_EQ(lower_and_exercise("MATCH (n) RETURN n.x AS x ORDER BY " + ors), "");
    EXPECT_EQ(lower_and_exercise("UNWIND [1] AS n RETURN " + repeat("n + ", terms) + "count(n)"), "");
    EXPECT_EQ(lower_and_exercise("MATCH (n) WHERE exists((n)-->()) AND " + ands + " RETURN n"), "");
  }
}

TEST(LowerRobustnessTest, WhereConjunctionsStayWithinTheHeightLimit) {
  // A WHERE of 3,000 AND terms (built directly: the parser may refuse a chain this long) with EXISTS
  // terms among them: the terms kept for filters are regrouped into conjunctions no taller than
  // the parser allows.
  auto parsed = cypher::parse_query("MATCH (n) WHERE n.x <> 0 AND exists((n)-->()) RETURN n");
  ASSERT_TRUE(parsed.has_value());
  auto& match = std::get<cypher::MatchClause>(parsed->first.clauses[0].node);
  const Expr term = clone_expr(*match.where->as<Expr::Binary>().left);
  const Expr exists = clone_expr(*match.where->as<Expr::Binary>().right);
  Expr chain = clone_expr(term);
  for (int i = 1; i < 3000; ++i) {
    chain = Expr(Expr::Binary{cypher::BinaryOp::kAnd, std::move(chain), clone_expr(i % 100 == 0 ? exists : term)},
                 term.span);
  }
  match.where = std::move(chain);
  auto plan = lower_to_logical_plan(*parsed);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  std::size_t filters = 0;
  std::size_t semi_applies = 0;
  for (const LogicalPlan* p = &*plan; !plan_children(*p).empty(); p = plan_children(*p)[0]) {
    semi_applies += p->is<SemiApply>();
    if (!p->is<Filter>()) continue;
    ++filters;
    std::size_t links = 0;
    for (const Expr* e = &p->as<Filter>().predicate_;
         e->is<Expr::Binary>() && e->as<Expr::Binary>().op == cypher::BinaryOp::kAnd;
         e = &*e->as<Expr::Binary>().left) {
      ++links;
    }
    EXPECT_LE(links + 3, cypher::kMaxExpressionHeight);  // each term is three levels high
  }
  EXPECT_EQ(semi_applies, 29u);
  EXPECT_GE(filters, 3u);
}

TEST(LowerRobustnessTest, ManyClausesAndParts) {
  // 10,000 clauses lower (a plan 10,000 operators deep); one more is refused.
  const std::string withs = "UNWIND [1] AS x " + repeat("WITH x ", 9998);
  EXPECT_EQ(lower_and_exercise(withs + "RETURN x"), "");
  EXPECT_EQ(lower_and_exercise(withs + "WITH x RETURN x"),
            "UnsupportedFeature: queries with more than 10000 clauses and UNION parts are not "
            "supported at [0..70017)");
  EXPECT_EQ(lower_and_exercise("RETURN 1 AS a" + repeat(" UNION ALL RETURN 1 AS a", 4999)), "");
  const std::string too_many = "RETURN 1 AS a" + repeat(" UNION RETURN 1 AS a", 10000);
  EXPECT_NE(lower_and_exercise(too_many).find("more than 10000 clauses"), std::string::npos);
}

TEST(LowerRobustnessTest, LongPatterns) {
  // Distinct types: no uniqueness tests, a plan as deep as the path is long.
  std::string typed = "MATCH (n0)";
  for (int i = 1; i <= 2000; ++i) typed += "-[:T" + std::to_string(i) + "]->(n" + std::to_string(i) + ")";
  EXPECT_EQ(lower_and_exercise(typed + " RETURN n0"), "");
  // Relationships that may overlap: one inequality per pair, up to a bound.
  EXPECT_EQ(lower_and_exercise("MATCH (a)" + repeat("-->()", 100) + " RETURN a"), "");
  const std::string refused = lower_and_exercise("MATCH (a)" + repeat("-->()", 200) + " RETURN a");
  EXPECT_EQ(refused.substr(0, refused.find(" at [")),
            "UnsupportedFeature: a MATCH clause may hold at most 10000 pairs of relationship "
            "patterns that can match the same relationship");
}

TEST(LowerRobustnessTest, CorpusLowersOrFails) {
  std::ifstream in(KORVEL_SOURCE_DIR "/tests/fuzz/cypher_corpus.txt");
  std::size_t lowered = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (lower_and_exercise(line).empty()) ++lowered;
  }
  EXPECT_GT(lowered, 0u);
}

}  // namespace
}  // namespace korvel::plan::testing
