// Normalization: literal-true filters, label tests an expansion already makes, stacked filters.
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

TEST(NormalizeTest, Golden) {
  expect_after(normalize_plan, {
      // Stacked filters merge, inner conjuncts first, left-deep whatever the nesting.
      {"MATCH (n:Person {name: 'x', age: 3}) RETURN n",
       "Project n AS n\n  Filter ((n.name = 'x') AND (n.age = 3))\n    NodeScan n:Person\n"},
      {"MATCH (n) WHERE true RETURN n",
       "Project n AS n\n  NodeScan n\n"},
      {"MATCH (n) WHERE true AND n.x = 1 RETURN n",
       "Project n AS n\n  Filter (TRUE AND (n.x = 1))\n    NodeScan n\n"},
      {"MATCH (n) WHERE false RETURN n",
       "Project n AS n\n  Filter FALSE\n    NodeScan n\n"},
      {"MATCH (n {a: 1}) WHERE n.b = 2 AND (n.c = 3 AND n.d = 4) RETURN n",
       "Project n AS n\n  Filter ((((n.a = 1) AND (n.b = 2)) AND (n.c = 3)) AND (n.d = 4))\n    NodeScan n\n"},
      // The expansion already requires Person of m.
      {"MATCH (n)-[:R]->(m:Person) WHERE m:Person RETURN m",
       "Project m AS m\n  Expand (n)-[:R]->(m:Person)\n    NodeScan n\n"},
      {"MATCH (n)-[:R]->(m:Person) WHERE m:person RETURN m",
       "Project m AS m\n  Filter __label_eq(m, 'person')\n    Expand (n)-[:R]->(m:Person)\n      NodeScan n\n"},
      {"MATCH (n)-[:R]->(m:Person) WHERE n:Person RETURN m",
       "Project m AS m\n  Filter __label_eq(n, 'Person')\n    Expand (n)-[:R]->(m:Person)\n      NodeScan n\n"},
      {"MATCH (n)-[:R]->(m:Person) WHERE m:Person AND m.age > 3 RETURN m",
       "Project m AS m\n  Filter (__label_eq(m, 'Person') AND (m.age > 3))\n    Expand (n)-[:R]->(m:Person)\n      NodeScan n\n"},
      // Kept: a bound target's labels are tests on the row, beside the WHERE's own.
      {"MATCH (n), (m) MATCH (n)-[:R]->(m:Person) WHERE m:Person RETURN m",
       "Project m AS m\n  Filter (__label_eq(m, 'Person') AND __label_eq(m, 'Person'))\n    Expand (n)-[:R]->(m) target_bound\n      CrossProduct\n        NodeScan n\n        NodeScan m\n"},
      // Subplans of EXISTS are left alone.
      {"MATCH (n) WHERE EXISTS { MATCH (n)-[:R]->(m) WHERE m.x = 1 AND m.y = 2 } RETURN n",
       "Project n AS n\n  SemiApply\n    NodeScan n\n    Filter ((m.x = 1) AND (m.y = 2))\n      Expand (n)-[:R]->(m)\n        Argument n\n"},
  });
}

TEST(NormalizeTest, HandBuiltLabelTestsAndStackedSpans) {
  auto expand = [] {
    Expand e;
    e.source_ = "n";
    e.target_ = "m";
    e.target_labels_ = {"Person"};
    e.input_ = LogicalPlan(NodeScan{"n", {}, std::nullopt, std::nullopt});
    return e;
  };
  auto ident = [](std::string name) { return cypher::Ident{std::move(name), {0, 1}, false}; };
  auto var = [&](std::string name) { return Expr(Expr::Variable{ident(std::move(name))}, {0, 1}); };
  auto str = [](std::string s) { return Expr(Expr::Literal{cypher::LiteralValue(std::move(s))}, {0, 1}); };
  Expr::FunctionCall call{{ident("__LABEL_EQ")}, {0, 1}, {}, false};
  call.args.push_back(var("m"));
  call.args.push_back(str("Person"));
  LogicalPlan plan(Filter{Expr(std::move(call), {0, 1}), LogicalPlan(expand())});
  EXPECT_TRUE(plans_equal(normalize_plan(clone_plan(plan)), LogicalPlan(expand())));

  // Over an optional expansion the test also removes the null-padded rows: it stays.
  plan.as<Filter>().input_->as<Expand>().optional_ = true;
  EXPECT_TRUE(plans_equal(normalize_plan(clone_plan(plan)), plan));

  // p over q over r over X: one Filter with ((r AND q) AND p), spans from r to p.
  auto cmp = [&](std::string v, std::size_t at) { return Expr(Expr::Variable{ident(std::move(v))}, {at, at + 1}); };
  LogicalPlan stacked(Filter{cmp("p", 9), LogicalPlan(Filter{cmp("q", 5), LogicalPlan(Filter{cmp("r", 1), LogicalPlan(Empty{})})})});
  LogicalPlan merged = normalize_plan(std::move(stacked));
  EXPECT_EQ(dump_plan(merged), "Filter ((r AND q) AND p)\n  Empty\n");
  EXPECT_EQ(merged.as<Filter>().predicate_.span, (cypher::Span{1, 10}));
}

}  // namespace
}  // namespace korvel::plan::testing
