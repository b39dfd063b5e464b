// Filter pushdown: where each conjunct stops, scan-predicate conversion and conjunct order.
#include "optimize_test_util.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::plan::testing {
namespace {

LogicalPlan push(LogicalPlan p) { return push_down_filters(std::move(p)); }

TEST(FilterPushdownTest, ScanPredicates) {
  expect_after(push, {
      {"MATCH (n:L)-[r]->(m) WHERE n.age > 30 AND m.name = 'x' RETURN n",
       "Project n AS n\n  Filter (m.name = 'x')\n    Expand (n)-[r]->(m)\n      NodeScan n:L predicates=[age > 30]\n"},
      {"MATCH (n) WHERE 30 < n.age RETURN n",
       "Project n AS n\n  NodeScan n predicates=[age > 30]\n"},
      {"MATCH (n) WHERE n.age <> 30 RETURN n",
       "Project n AS n\n  Filter (n.age <> 30)\n    NodeScan n\n"},
      {"MATCH (n) WHERE n.age = $p RETURN n",
       "Project n AS n\n  Filter (n.age = $p)\n    NodeScan n\n"},
      {"MATCH (n) WHERE n.age = null RETURN n",
       "Project n AS n\n  Filter (n.age = NULL)\n    NodeScan n\n"},
      {"MATCH (n) WHERE n.age = -1 RETURN n",
       "Project n AS n\n  Filter (n.age = -(1))\n    NodeScan n\n"},
      {"MATCH (n) WHERE n.x IN [1, 2.5, 'a', true] RETURN n",
       "Project n AS n\n  NodeScan n predicates=[x IN [1, 2.5, 'a', true]]\n"},
      {"MATCH (n) WHERE n.x IN [1, null] RETURN n",
       "Project n AS n\n  Filter (n.x IN [1, NULL])\n    NodeScan n\n"},
      {"MATCH (n) WHERE n.x IN [1, $p] RETURN n",
       "Project n AS n\n  Filter (n.x IN [1, $p])\n    NodeScan n\n"},
      {"MATCH (n) WHERE n.x IN [] RETURN n",
       "Project n AS n\n  NodeScan n predicates=[x IN []]\n"},
      // The identity key is no stored property: its tests stay filters.
      {"MATCH (n:L) WHERE n._id = 'x' AND n._id < 'y' AND n._id IS NOT NULL AND n._id IN ['x'] RETURN n",
       "Project n AS n\n  Filter ((((n._id = 'x') AND (n._id < 'y')) AND (n._id IS NOT NULL)) AND (n._id IN ['x']))\n"
       "    NodeScan n:L\n"},
      // The property map is an inner Filter: its conjunct follows those of the WHERE.
      {"MATCH (n {k: 1}) WHERE n.x IS NULL AND n.y IS NOT NULL RETURN n",
       "Project n AS n\n  NodeScan n predicates=[x IS NULL, y IS NOT NULL, k = 1]\n"},
  });
}

TEST(FilterPushdownTest, WhereConjunctsStop) {
  expect_after(push, {
      {"MATCH (a)-[:R]->(b) WHERE (a.age > 30 AND b.name = 'x') AND a.city = b.city RETURN a, b",
       "Project a AS a, b AS b\n  Filter ((b.name = 'x') AND (a.city = b.city))\n    Expand (a)-[:R]->(b)\n      NodeScan a predicates=[age > 30]\n"},
      {"MATCH (n) OPTIONAL MATCH (n)-[:R]->(m) WHERE m.x = 1 AND n.y = 2 RETURN m",
       "Project m AS m\n  OptionalApply\n    NodeScan n\n    Filter ((m.x = 1) AND (n.y = 2))\n      Expand (n)-[:R]->(m)\n        Argument n\n"},
      {"MATCH (n) WITH n, n.x AS x WHERE n.y = 1 AND x = 2 RETURN n",
       "Project n AS n\n  Filter (x = 2)\n    Project n AS n, n.x AS x\n      NodeScan n predicates=[y = 1]\n"},
      {"MATCH (n) WITH n AS m WHERE m.y = 1 RETURN m",
       "Project m AS m\n  Filter (m.y = 1)\n    Project n AS m\n      NodeScan n\n"},
      {"MATCH (n) WITH n, count(*) AS c WHERE n.y = 1 AND c > 2 RETURN n",
       "Project n AS n\n  Filter (c > 2)\n    Project n AS n, __agg0 AS c\n      Aggregate keys=[n AS n] aggregates=[count(*) AS __agg0]\n        NodeScan n predicates=[y = 1]\n"},
      {"MATCH (a), (b) WHERE a.x = 1 AND b.y = 2 AND a.x = b.y RETURN a",
       "Project a AS a\n  Filter (a.x = b.y)\n    CrossProduct\n      NodeScan a predicates=[x = 1]\n      NodeScan b predicates=[y = 2]\n"},
      {"MATCH (a) RETURN a UNION MATCH (a)-[:R]->(b) WHERE a.x = 1 RETURN a",
       "Distinct\n  Union\n    Project a AS a\n      NodeScan a\n    Project a AS a\n      Expand (a)-[:R]->(b)\n        NodeScan a predicates=[x = 1]\n"},
      {"MATCH (n) WITH n ORDER BY n.x LIMIT 3 WHERE n.y = 1 RETURN n",
       "Project n AS n\n  Project n AS n\n    Filter (n.y = 1)\n      TopN order=[n.x] skip=0 limit=3\n        NodeScan n\n"},
      {"MATCH (n) WITH DISTINCT n WHERE n.y = 1 RETURN n",
       "Project n AS n\n  ProjectDistinct n AS n\n    NodeScan n predicates=[y = 1]\n"},
      // A conjunct without variables passes projections and grouped aggregations, stops above a
      // cross product, and never goes below an aggregation without grouping keys.
      {"MATCH (a), (b) WITH a, b WHERE $flag RETURN a",
       "Project a AS a\n  Project a AS a, b AS b\n    Filter $flag\n      CrossProduct\n        NodeScan a\n        NodeScan b\n"},
      {"MATCH (n) WITH count(*) AS c WHERE 1 = 1 RETURN c",
       "Project c AS c\n  Project __agg0 AS c\n    Filter (1 = 1)\n      Aggregate keys=[] aggregates=[count(*) AS __agg0]\n        NodeScan n\n"},
      {"MATCH (n) WITH n, count(*) AS c WHERE $flag RETURN n",
       "Project n AS n\n  Project n AS n, __agg0 AS c\n    Aggregate keys=[n AS n] aggregates=[count(*) AS __agg0]\n      Filter $flag\n        NodeScan n\n"},
      // Subplans are left alone.
      {"MATCH (n) WHERE EXISTS { MATCH (n)-[:R]->(m) WHERE m.x = 1 } RETURN n",
       "Project n AS n\n  SemiApply\n    NodeScan n\n    Filter (m.x = 1)\n      Expand (n)-[:R]->(m)\n        Argument n\n"},
  });
}

TEST(FilterPushdownTest, ConjunctHelpers) {
  auto parsed = try_lowered("MATCH (n) WHERE n.a = 1 AND (n.b = 2 AND n.c = 3) RETURN n");
  ASSERT_TRUE(parsed);
  const Expr& where = parsed->as<Project>().input_->as<Filter>().predicate_;
  std::vector<Expr> conjuncts;
  split_conjuncts(where, conjuncts);
  ASSERT_EQ(conjuncts.size(), 3u);
  std::size_t start = conjuncts[0].span.start;
  std::size_t end = conjuncts[2].span.end;
  auto joined = conjoin(std::move(conjuncts));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->span, (cypher::Span{start, end}));
  EXPECT_FALSE(conjoin({}));

  // A predicate that cannot move comes back left-deep; a plan without Filters is unchanged.
  EXPECT_EQ(after("MATCH (n) WHERE n.a = n.b AND (n.c = n.d AND n.e = n.f) RETURN n", push),
            "Project n AS n\n  Filter (((n.a = n.b) AND (n.c = n.d)) AND (n.e = n.f))\n    NodeScan n\n");
  const std::string_view plain = "MATCH (a)-[:R]->(b) RETURN a, b";
  EXPECT_EQ(after(plain, push), lower_text(plain));
}

// Over a Union, a conjunct whose names both inputs bind is copied into both; one whose names only
// one input binds stays above.
TEST(FilterPushdownTest, UnionCopiesConjunctsBoundByBothInputs) {
  auto ident = [](std::string name) { return cypher::Ident{std::move(name), {0, 1}, false}; };
  auto eq = [&](std::string v) {
    Expr::Property prop{Expr(Expr::Variable{ident(std::move(v))}, {0, 1}), ident("p")};
    return Expr(Expr::Binary{cypher::BinaryOp::kEq, Expr(std::move(prop), {0, 1}),
                             Expr(Expr::Literal{cypher::LiteralValue(std::int64_t{1})}, {0, 1})},
                {0, 1});
  };
  Expr both(Expr::Binary{cypher::BinaryOp::kAnd, eq("a"), eq("b")}, {0, 1});
  Expand e;
  e.source_ = "a";
  e.target_ = "b";
  e.input_ = LogicalPlan(NodeScan{"a", {}, std::nullopt, std::nullopt});
  LogicalPlan plan(Filter{std::move(both), LogicalPlan(Union{
      LogicalPlan(NodeScan{"a", {}, std::nullopt, std::nullopt}), LogicalPlan(std::move(e)), true})});
  EXPECT_EQ(dump_plan(push_down_filters(std::move(plan))),
            "Filter (b.p = 1)\n  UnionAll\n    NodeScan a predicates=[p = 1]\n"
            "    Expand (a)-[]->(b)\n      NodeScan a predicates=[p = 1]\n");
}

// A path variable of an EXISTS subquery's pattern is bound inside it: it is no name of the outer
// rows, so an operator binding the same name does not hold the conjunct above it.
TEST(FilterPushdownTest, ExistsSubqueryPathVariableIsNotAnOuterName) {
  auto parsed = cypher::parse_query("RETURN EXISTS { MATCH p = (n)-[r:R]->(m) WHERE m.x = q } AS e");
  ASSERT_TRUE(parsed.has_value());
  const Expr exists = parsed->first.clauses.at(0).as<cypher::Clause::Return>().projection.items.at(0).expr;
  std::set<std::string> names;
  expr_variables(exists, names);
  EXPECT_EQ(names, (std::set<std::string>{"m", "n", "q", "r"}));

  // Over an UNWIND that binds p the conjunct passes on to the scan of n.
  Unwind unwind{"p", Expr(Expr::ListLiteral{}, {0, 1}), LogicalPlan(NodeScan{"n", {}, std::nullopt, std::nullopt})};
  const LogicalPlan pushed = push_down_filters(LogicalPlan(Filter{exists, LogicalPlan(std::move(unwind))}));
  ASSERT_TRUE(pushed.is<Unwind>()) << dump_plan(pushed);
  ASSERT_TRUE(pushed.as<Unwind>().input_->is<Filter>()) << dump_plan(pushed);
  EXPECT_TRUE(pushed.as<Unwind>().input_->as<Filter>().input_->is<NodeScan>());
}

TEST(FilterPushdownTest, DeepPlansDoNotRecurse) {
  // A conjunct stays above the top Distinct; the walk still visits every operator below it.
  LogicalPlan plan(NodeScan{"n", {}, std::nullopt, std::nullopt});
  for (int i = 0; i < 100000; ++i) plan = LogicalPlan(Distinct{std::move(plan)});
  auto ident = [](std::string name) { return cypher::Ident{std::move(name), {0, 1}, false}; };
  Expr::Property prop{Expr(Expr::Variable{ident("n")}, {0, 1}), ident("p")};
  Expr cmp(Expr::Binary{cypher::BinaryOp::kEq, Expr(std::move(prop), {0, 1}),
                        Expr(Expr::Literal{cypher::LiteralValue(std::int64_t{1})}, {0, 1})},
           {0, 1});
  LogicalPlan filtered(Filter{std::move(cmp), std::move(plan)});
  LogicalPlan expected = clone_plan(filtered);
  EXPECT_TRUE(plans_equal(push_down_filters(std::move(filtered)), expected));
}

}  // namespace
}  // namespace korvel::plan::testing
