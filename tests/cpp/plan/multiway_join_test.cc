// The multiway-join rewrite: which Expand chains become one MultiwayJoin, and its variables, edges
// and binding order.
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

constexpr std::string_view kTriangle = "MATCH (a:A)-[:R]->(b:B)-[:S]->(c:C)-[:T]->(a) RETURN a, b, c";

TEST(MultiwayJoinTest, CyclicChainsBecomeOneJoin) {
  expect_after(rewrite_multiway_joins, {
      {kTriangle,
       "Project a AS a, b AS b, c AS c\n"
       "  MultiwayJoin vars=[a:A, b:B, c:C] edges=[2-[:T]->0, 1-[:S]->2, 0-[:R]->1] ordering=[0, 1, 2] factorize\n"},
      // The same triangle over three clauses, one type: no uniqueness test names the relationships.
      {"MATCH (a:A)-[:R]->(b:B) MATCH (b)-[:R]->(c:C) MATCH (c)<-[:R]-(a) RETURN a",
       "Project a AS a\n"
       "  MultiwayJoin vars=[a:A, b:B, c:C] edges=[2<-[:R]-0, 1-[:R]->2, 0-[:R]->1] ordering=[0, 1, 2] factorize\n"},
      // Head first; then the adjacent variable of highest degree (c, through the chord a->c), then
      // equal degrees by name.
      {"MATCH (a:A)-[:P]->(b:B)-[:Q]->(c:C)-[:R]->(d:D)-[:S]->(a)-[:T]->(c) RETURN a",
       "Project a AS a\n"
       "  MultiwayJoin vars=[a:A, b:B, c:C, d:D] edges=[0-[:T]->2, 3-[:S]->0, 2-[:R]->3, 1-[:Q]->2, 0-[:P]->1] "
       "ordering=[0, 2, 1, 3] factorize\n"},
      // Equal degrees: y before z by name, reached through the edge that enters the head.
      {"MATCH (h:H)-[:P]->(z:Z)-[:Q]->(y:Y)-[:R]->(h) RETURN h",
       "Project h AS h\n"
       "  MultiwayJoin vars=[h:H, z:Z, y:Y] edges=[2-[:R]->0, 1-[:Q]->2, 0-[:P]->1] ordering=[0, 2, 1] factorize\n"},
      // The cycle lies away from the head: c has the highest degree but b is the only neighbour of a.
      {"MATCH (a:A)-[:P]->(b:B)-[:Q]->(c:C)-[:R]->(d:D)-[:S]->(c) RETURN a",
       "Project a AS a\n"
       "  MultiwayJoin vars=[a:A, b:B, c:C, d:D] edges=[3-[:S]->2, 2-[:R]->3, 1-[:Q]->2, 0-[:P]->1] "
       "ordering=[0, 1, 2, 3] factorize\n"},
      // A self-loop and a parallel pair close cycles too.
      {"MATCH (a:A)-[:R]->(a) RETURN a",
       "Project a AS a\n  MultiwayJoin vars=[a:A] edges=[0-[:R]->0] ordering=[0] factorize\n"},
      {"MATCH (a:A)-[:R]->(b:B)-[:S]->(a) RETURN a",
       "Project a AS a\n  MultiwayJoin vars=[a:A, b:B] edges=[1-[:S]->0, 0-[:R]->1] ordering=[0, 1] factorize\n"},
      // One clause, one type: lowering's pairwise uniqueness tests go into the join.
      {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) RETURN a",
       "Project a AS a\n"
       "  MultiwayJoin vars=[a:A, b:B, c:C] edges=[2-[:R]->0, 1-[:R]->2, 0-[:R]->1] ordering=[0, 1, 2] "
       "distinct=[0-1, 0-2, 1-2] factorize\n"},
      // The next clause's relationship may bind an edge of the first clause's again.
      {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) MATCH (c)-[:R]->(d:D) RETURN a",
       "Project a AS a\n"
       "  MultiwayJoin vars=[a:A, b:B, c:C, d:D] edges=[2-[:R]->3, 2-[:R]->0, 1-[:R]->2, 0-[:R]->1] "
       "ordering=[0, 2, 1, 3] distinct=[1-2, 1-3, 2-3] factorize\n"},
      // A WHERE on the pattern stays above the join.
      {"MATCH (a:A)-[:R]->(b:B)-[:S|R]->(c:C)-[:T]->(a) WHERE a.x < c.x RETURN a",
       "Project a AS a\n  Filter (a.x < c.x)\n"
       "    MultiwayJoin vars=[a:A, b:B, c:C] edges=[2-[:T]->0, 1-[:S|R]->2, 0-[:R]->1] ordering=[0, 1, 2] "
       "distinct=[1-2] factorize\n"},
      // A label written again on the closing node is a filter above the join.
      {"MATCH (a:A)-[:R]->(b:B)-[:S]->(c:C)-[:T]->(a:B) RETURN a",
       "Project a AS a\n  Filter __label_eq(a, 'B')\n"
       "    MultiwayJoin vars=[a:A, b:B, c:C] edges=[2-[:T]->0, 1-[:S]->2, 0-[:R]->1] ordering=[0, 1, 2] factorize\n"},
      // Under an aggregate.
      {"MATCH (a:A)-[:R]->(b:B)-[:S|U]->(c:C)-[:T]->(a) RETURN count(*) AS n",
       "Project __agg0 AS n\n  Aggregate keys=[] aggregates=[count(*) AS __agg0]\n"
       "    MultiwayJoin vars=[a:A, b:B, c:C] edges=[2-[:T]->0, 1-[:S|U]->2, 0-[:R]->1] ordering=[0, 1, 2] factorize\n"},
  });
}

TEST(MultiwayJoinTest, IneligibleChainsStay) {
  const std::string_view unchanged[] = {
      "MATCH (a:A)-[:R]->(b:B)-[:S]->(c:C) RETURN a",                    // no cycle
      "MATCH (a:A)-[:R]->(b:B)-[r:S]->(c:C)-[:T]->(a) RETURN a",         // a relationship variable
      // A relationship whose name is read outside the uniqueness tests.
      "MATCH (a:A)-[__anon9:R]->(b:B)-[:R]->(c:C)-[:T]->(a) RETURN __anon9",
      "MATCH (a:A)-[:R]->(b:B)-[]->(c:C)-[:T]->(a) RETURN a",            // any type
      "MATCH (a:A)-[:R]->(b:B)-[:S]-(c:C)-[:T]->(a) RETURN a",           // undirected
      "MATCH (a:A)-[:R]->(b:B)-[:S*1..2]->(c:C)-[:T]->(a) RETURN a",     // variable length
      "MATCH (a:A)-[:R]->(b:B)-[:S]->(c)-[:T]->(a) RETURN a",            // a new target without label
      "MATCH (a)-[:R]->(b:B)-[:S]->(c:C)-[:T]->(a) RETURN a",            // the scan has no label
      "MATCH (a:A)-[:R]->(b:B)-[:S]->(c:C:D)-[:T]->(a) RETURN a",        // two target labels
      "MATCH p = (a:A)-[:R]->(b:B)-[:S]->(c:C)-[:T]->(a) RETURN p",      // a path variable
      // An optional hop closing the cycle, and a Filter inside the chain: the chain below them has
      // no cycle.
      "MATCH (a:A)-[:R]->(b:B)-[:S]->(c:C) OPTIONAL MATCH (c)-[:T]->(a) RETURN a",
      "MATCH (a:A)-[:R]->(b:B) WHERE b.x = 1 MATCH (b)-[:S]->(c:C)-[:T]->(a) RETURN a",
      // Subplans are never entered.
      "MATCH (a:A) WHERE EXISTS { MATCH (x:A)-[:R]->(y:B)-[:S]->(z:C)-[:T]->(x) } RETURN a",
      "MATCH (a:A) RETURN [(a)-[:R]->(b:B)-[:S]->(c:C)-[:T]->(a) | c] AS cs",
  };
  for (std::string_view q : unchanged) {
    auto plan = try_lowered(q);
    if (!plan) continue;
    EXPECT_EQ(dump_plan(rewrite_multiway_joins(clone_plan(*plan))), dump_plan(*plan)) << q;
  }
}

TEST(MultiwayJoinTest, HeadTakesTheScanPredicatesAndRetriesLower) {
  auto plan = try_lowered(kTriangle);
  ASSERT_TRUE(plan);
  // The scan predicates go to the head only.
  Expand* bottom = &plan->as<Project>().input_->as<Expand>();
  while (bottom->input_->is<Expand>()) bottom = &bottom->input_->as<Expand>();
  PropertyPredicate p{PredicateKind::kEq, "x", core::StatScalar{}, {}};
  bottom->input_->as<NodeScan>().predicates_ = {p};
  bottom->input_->as<NodeScan>().properties_ = std::vector<std::string>{"x"};
  LogicalPlan out = rewrite_multiway_joins(clone_plan(*plan));
  const auto& join = out.as<Project>().input_->as<MultiwayJoin>();
  ASSERT_EQ(join.vars_.size(), 3u);
  EXPECT_EQ(join.vars_[0].predicates_, std::vector<PropertyPredicate>{p});
  EXPECT_TRUE(join.vars_[1].predicates_.empty());
  EXPECT_TRUE(join.vars_[2].predicates_.empty());

  // An ineligible Expand on top: the cycle below it is still found.
  Expand wrapper;
  wrapper.source_ = "c";
  wrapper.target_ = "d";  // no edge types: not eligible
  wrapper.input_ = std::move(*plan->as<Project>().input_);
  LogicalPlan rewritten = rewrite_multiway_joins(LogicalPlan(std::move(wrapper)));
  ASSERT_TRUE(rewritten.is<Expand>());
  EXPECT_TRUE(rewritten.as<Expand>().input_->is<MultiwayJoin>());
}

TEST(MultiwayJoinTest, RunsUnlessOnlyTheGeneralOperatorsAre) {
  auto optimized = [](OptimizerSwitches s) {
    auto plan = try_lowered(kTriangle);
    return plan ? dump_plan(optimize_plan(std::move(*plan), StatisticsCatalogue{}, s)) : "";
  };
  EXPECT_NE(optimized({}).find("MultiwayJoin"), std::string::npos);
  EXPECT_NE(optimized({.factorize = true}).find("MultiwayJoin"), std::string::npos);
  EXPECT_EQ(optimized({.general_only = true}).find("MultiwayJoin"), std::string::npos);
  // After filter pushdown has spread the uniqueness tests along the chain.
  auto plan = try_lowered("MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) RETURN a");
  ASSERT_TRUE(plan);
  EXPECT_EQ(dump_plan(optimize_plan(std::move(*plan), StatisticsCatalogue{}, {})),
            "Project a AS a\n"
            "  MultiwayJoin vars=[a:A, b:B, c:C] edges=[2-[:R]->0, 1-[:R]->2, 0-[:R]->1] ordering=[0, 1, 2] "
            "distinct=[0-1, 0-2, 1-2] factorize\n");
}

}  // namespace
}  // namespace korvel::plan::testing
