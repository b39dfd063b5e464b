// Hash-join introduction.
#include "korvel/plan/pass_hash_joins.h"
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

// A and B hold 10 nodes each, Small 5 and Big 1000.
StatisticsCatalogue sized() {
  StatisticsCatalogue c;
  for (auto [label, n] : {std::pair{"A", 10}, {"B", 10}, {"Small", 5}, {"Big", 1000}}) c.labels_[label].node_count_ = n;
  c.total_nodes_ = 1025;
  return c;
}

Pass joins(StatisticsCatalogue c = sized()) {
  return [c](LogicalPlan p) { return plan_hash_joins(std::move(p), c); };
}

TEST(HashJoinsTest, EqualitiesBetweenTheSidesBecomeKeys) {
  expect_after(joins(), {
      {"MATCH (a:A), (b:B) WHERE a.x = b.y RETURN a",
       "Project a AS a\n  HashJoin keys=[a.x = b.y]\n    NodeScan a:A\n    NodeScan b:B\n"},
      // The first key expression always reads the left input.
      {"MATCH (a:A), (b:B) WHERE b.y = a.x RETURN a",
       "Project a AS a\n  HashJoin keys=[a.x = b.y]\n    NodeScan a:A\n    NodeScan b:B\n"},
      {"MATCH (a:A), (b:B) WHERE a.x = b.y AND a.z = b.w AND a.q < b.r RETURN a",
       "Project a AS a\n  HashJoin keys=[a.x = b.y, a.z = b.w] residual=(a.q < b.r)\n    NodeScan a:A\n    NodeScan b:B\n"},
      // Without pushdown before it the one-sided tests stay in the residual, in their order.
      {"MATCH (a:A), (b:B) WHERE a.x = b.y AND b.w = 5 AND a.q = 7 RETURN a",
       "Project a AS a\n  HashJoin keys=[a.x = b.y] residual=((b.w = 5) AND (a.q = 7))\n    NodeScan a:A\n    NodeScan b:B\n"},
      // Any expression over one side is a key.
      {"MATCH (a:A), (b:B) WHERE a.x + 1 = toUpper(b.y) RETURN a",
       "Project a AS a\n  HashJoin keys=[(a.x + 1) = toUpper(b.y)]\n    NodeScan a:A\n    NodeScan b:B\n"},
      // The smaller input goes left and every pair turns with it.
      {"MATCH (a:Big), (b:Small) WHERE a.x = b.y AND a.z = b.w RETURN a",
       "Project a AS a\n  HashJoin keys=[b.y = a.x, b.w = a.z]\n    NodeScan b:Small\n    NodeScan a:Big\n"},
      // Nested cross products: the outer Filter sees the inner product as one input.
      {"MATCH (a:A), (b:B), (c:Small) WHERE a.x = c.y AND a.z = b.z RETURN a",
       "Project a AS a\n  HashJoin keys=[c.y = a.x] residual=(a.z = b.z)\n    NodeScan c:Small\n    CrossProduct\n      NodeScan a:A\n      NodeScan b:B\n"},
  });
}

TEST(HashJoinsTest, OtherShapesStay) {
  const std::string_view unchanged[] = {
      "MATCH (a:A), (b:B) WHERE a.x = 1 RETURN a",
      "MATCH (a:A), (b:B) WHERE a.x = a.y RETURN a",
      "MATCH (a:A), (b:B) WHERE a.x + b.y = 3 RETURN a",
      "MATCH (a:A), (b:B) WHERE a.x <> b.y RETURN a",
      "MATCH (a:A), (b:B) WHERE a.x < b.y RETURN a",
      "MATCH (a:A), (b:B) WHERE a.x IN b.list RETURN a",
      "MATCH (a:A), (b:B) WHERE a.x = b.y OR a.z = b.w RETURN a",
      "MATCH (a:A), (b:B) WHERE $p = b.y RETURN a",
      // The comprehension's own variable belongs to neither input.
      "MATCH (a:A), (b:B) WHERE [x IN a.l | x + 1] = b.y RETURN a",
      // Subplans of the Apply family run per outer row: their products are left alone.
      "MATCH (a:A) WHERE EXISTS { MATCH (a)-->(b), (c:C) WHERE b.x = c.x } RETURN a",
      "MATCH (a:A) CALL { WITH a MATCH (b), (c) WHERE b.x = c.x RETURN b } RETURN a, b",
      "MATCH (a:A) RETURN [(a)-->(b) WHERE b.x = a.x | b] AS bs",
  };
  for (std::string_view q : unchanged) EXPECT_EQ(after(q, joins()), lower_text(q)) << q;
}

TEST(HashJoinsTest, HandBuiltShapes) {
  auto scan = [](const char* alias, const char* label) {
    return LogicalPlan(NodeScan{alias, {}, std::string(label), std::nullopt});
  };
  const Expr eq = [] {
    auto plan = lowered("MATCH (a), (b) WHERE a.x = b.y RETURN a");
    return plan.as<Project>().input_->as<Filter>().predicate_;
  }();
  // Filter over Filter over CrossProduct: only the inner one is rewritten.
  LogicalPlan stacked(Filter{eq, LogicalPlan(Filter{eq, LogicalPlan(CrossProduct{scan("a", "A"), scan("b", "B")})})});
  EXPECT_EQ(dump_plan(plan_hash_joins(std::move(stacked), sized())),
            "Filter (a.x = b.y)\n  HashJoin keys=[a.x = b.y]\n    NodeScan a:A\n    NodeScan b:B\n");
  // A Foreach body is never entered.
  LogicalPlan body(Filter{eq, LogicalPlan(CrossProduct{scan("a", "A"), scan("b", "B")})});
  LogicalPlan foreach(Foreach{"x", eq, scan("c", "A"), std::move(body)});
  const std::string before = dump_plan(foreach);
  EXPECT_EQ(dump_plan(plan_hash_joins(std::move(foreach), sized())), before);
}

}  // namespace
}  // namespace korvel::plan::testing
