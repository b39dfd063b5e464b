// Decorrelation of existential subplans into hash semi joins.
#include "korvel/plan/pass_decorrelate.h"
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

Pass decorrelate() {
  return [](LogicalPlan p) { return decorrelate_subqueries(std::move(p)); };
}

LogicalPlan scan(const char* alias, std::optional<std::string> label) {
  return LogicalPlan(NodeScan{alias, {}, std::move(label), std::nullopt});
}
LogicalPlan argument(std::vector<std::string> names) { return LogicalPlan(Argument{std::move(names)}); }

TEST(DecorrelateTest, SingleLabelledVariableBecomesASemiJoin) {
  expect_after(decorrelate(), {
      {"MATCH (a:Person) WHERE (a)-[:KNOWS]->() RETURN a",
       "Project a AS a\n  HashSemiJoin keys=[a._id = a._id]\n    NodeScan a:Person\n"
       "    Expand (a)-[:KNOWS]->(__anon0)\n      NodeScan a:Person\n"},
      {"MATCH (a:Person) WHERE NOT EXISTS { MATCH (a)-[:KNOWS]->(b:Person) WHERE b.k > 1 } RETURN a",
       "Project a AS a\n  AntiHashSemiJoin keys=[a._id = a._id]\n    NodeScan a:Person\n"
       "    Filter (b.k > 1)\n      Expand (a)-[:KNOWS]->(b:Person)\n        NodeScan a:Person\n"},
      // The label of an expansion's target.
      {"MATCH (x)-[:R]->(a:City) WHERE (a)<-[:LIVES_IN]-() RETURN a",
       "Project a AS a\n  HashSemiJoin keys=[a._id = a._id]\n    Expand (x)-[:R]->(a:City)\n      NodeScan x\n"
       "    Expand (a)<-[:LIVES_IN]-(__anon0)\n      NodeScan a:City\n"},
      // A node passed on under a new name keeps its label.
      {"MATCH (x:Person) WITH x AS a WHERE (a)-->() RETURN a",
       "Project a AS a\n  HashSemiJoin keys=[a._id = a._id]\n    Project x AS a\n      NodeScan x:Person\n"
       "    Expand (a)-[]->(__anon0)\n      NodeScan a:Person\n"},
      // An inner pattern predicate on a labelled node goes first; the outer one then holds a
      // semi join and stays.
      {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-->(b:Person) WHERE (b)-->() } RETURN a",
       "Project a AS a\n  SemiApply\n    NodeScan a:Person\n    HashSemiJoin keys=[b._id = b._id]\n"
       "      Expand (a)-[]->(b:Person)\n        Argument a\n      Expand (b)-[]->(__anon0)\n        NodeScan b:Person\n"},
  });
}

TEST(DecorrelateTest, OtherSubplansStay) {
  const std::string_view unchanged[] = {
      "MATCH (a) WHERE (a)-[:KNOWS]->() RETURN a",                                  // no label
      "MATCH (a:Person), (b:Person) WHERE (a)-[:KNOWS]->(b) RETURN a",              // two names
      "MATCH (a:Person) WHERE EXISTS { MATCH (a)-->(b), (c:City) } RETURN a",       // a product
      "MATCH (a:Person) WHERE EXISTS { MATCH (a)-->(b) WHERE (b)-->() } RETURN a",  // nested test
      "MATCH (a:Person) RETURN [(a)-->(b) | b.name] AS names",                     // pattern lists
      "MATCH (a:Person) CALL { WITH a MATCH (a)-->(b) RETURN b } RETURN a, b",      // Apply
      // The name now holds a property, not the scanned node.
      "MATCH (a:Person) WITH a.code AS a WHERE (a)-->() RETURN a",
      "MATCH (a:Person) UNWIND [a] AS b WITH b AS a WHERE (a)-->() RETURN a",
      // The branches of a union disagree on the label.
      "CALL { MATCH (a:Person) RETURN a UNION MATCH (a:City) RETURN a } WITH a WHERE (a)-->() RETURN a",
      // The b of the inner existential test is another variable than the outer b.
      "MATCH (b) CALL { MATCH (a) WHERE EXISTS { MATCH (a)-->(b:Person) } RETURN a } WITH a, b WHERE (b)-->() RETURN b",
      // A name bound only inside a correlated subquery has no known label.
      "MATCH (x:X) CALL { WITH x MATCH (x)-->(a:Person) RETURN a } WITH a WHERE (a)-->() RETURN a",
  };
  for (std::string_view q : unchanged) EXPECT_EQ(after(q, decorrelate()), lower_text(q)) << q;

  // Shapes lowering does not build: an aggregation, two Arguments, and a Foreach body.
  auto semi = [](LogicalPlan subplan) {
    return LogicalPlan(SemiApply{scan("a", "Person"), std::move(subplan), false});
  };
  LogicalPlan grouped(Aggregate{{}, {}, argument({"a"})});
  LogicalPlan twice(Apply{argument({"a"}), argument({"a"}), false});
  LogicalPlan foreach(Foreach{"x", Expr(Expr::Parameter{"l"}, {}), scan("c", "C"), semi(argument({"a"}))});
  for (LogicalPlan* p : {&grouped, &twice}) *p = semi(std::move(*p));
  for (LogicalPlan* p : {&grouped, &twice, &foreach}) {
    const std::string before = dump_plan(*p);
    EXPECT_EQ(dump_plan(decorrelate_subqueries(std::move(*p))), before);
  }
}

TEST(DecorrelateTest, ReplacementWalksOneChain) {
  LogicalPlan chain(Filter{Expr(Expr::Parameter{"p"}, {}), argument({"a", "b"})});
  auto replaced = decorrelation::replace_argument(chain, "a", "Person");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(dump_plan(*replaced), "Filter $p\n  NodeScan a:Person\n");
  auto other = decorrelation::replace_argument(chain, "z", "Person");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(dump_plan(*other), dump_plan(chain));

  // Apply passes the shape test but is no chain to walk: the SemiApply stays.
  LogicalPlan apply(Apply{argument({"a"}), LogicalPlan(Empty{}), false});
  auto refused = decorrelation::replace_argument(apply, "a", "Person");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "decorrelation::replace_argument: unsupported operator reached: Apply");
  LogicalPlan semi(SemiApply{scan("a", "Person"), std::move(apply), true});
  const std::string before = dump_plan(semi);
  EXPECT_EQ(dump_plan(decorrelate_subqueries(std::move(semi))), before);
}

TEST(DecorrelateTest, ScanLabelsAndArguments) {
  // The binder visited last wins; Apply subplans are not looked at.
  Expand e;
  e.source_ = "a";
  e.target_ = "b";
  e.input_ = LogicalPlan(CrossProduct{scan("a", "Person"), scan("b", "City")});
  LogicalPlan plan(Apply{LogicalPlan(std::move(e)), scan("c", "Hidden"), false});
  const auto labels = collect_scan_labels(plan);
  EXPECT_EQ(labels, (std::map<std::string, std::optional<std::string>>{
                        {"a", "Person"}, {"b", std::nullopt}}));

  LogicalPlan nested(SemiApply{argument({"x"}), LogicalPlan(Apply{argument({"y", "z"}), argument({})}), false});
  EXPECT_EQ(collect_argument_lists(nested),
            (std::vector<std::vector<std::string>>{{"x"}, {"y", "z"}, {}}));
  EXPECT_TRUE(is_decorrelatable(LogicalPlan(Apply{argument({"a"}), scan("b", "B"), false})));
  EXPECT_FALSE(is_decorrelatable(LogicalPlan(Filter{Expr(Expr::Parameter{"p"}, {}),
                                                    LogicalPlan(Distinct{argument({"a"})})})));
}

}  // namespace
}  // namespace korvel::plan::testing
