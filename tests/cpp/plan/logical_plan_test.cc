// The generic plan operations: names, children, write test, variable sets, equality and clone.
#include <cmath>

#include "plan_test_util.h"

namespace korvel::plan::testing {
namespace {

using cypher::Span;

// Exercises the generic operations on logical plans, mixing trees built by hand, where a flag or a
// rare operator matters, with plans lowered from query text. The small builders supply expressions
// and scans with a fixed default span, so two trees built the same way can compare equal. The
// tests cover names, child order, the search for writes, variable sets, equality and cloning, and
// end with a tree deep enough to strain the stack.
Expr var(const std::string& name, Span span = {0, 1}) {
  return Expr(Expr::Variable{cypher::Ident{name, span, false}}, span);
}
Expr literal_float(double d, Span span = {0, 1}) {
  return Expr(Expr::Literal{cypher::LiteralValue(std::in_place_index<1>, d)}, span);
}
LogicalPlan scan(const std::string& alias) { return NodeScan{alias, {}, std::nullopt, std::nullopt}; }

TEST(LogicalPlanTest, OperatorNamesFollowTheFlags) {
  Expand expand{"a", "b", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, scan("a"), true,
                false, Direction::kOutgoing, 0};
  // The operator name depends on flags as well as on the type: the same Expand, Delete, Union,
  // Apply or SemiApply struct prints differently once its flag is set.
  EXPECT_EQ(operator_name(LogicalPlan(std::move(expand))), "OptionalExpand");
  EXPECT_EQ(operator_name(LogicalPlan(Delete{{}, scan("a"), true})), "DetachDelete");
  EXPECT_EQ(operator_name(LogicalPlan(Union{scan("a"), scan("a"), true})), "UnionAll");
  EXPECT_EQ(operator_name(LogicalPlan(Union{scan("a"), scan("a"), false})), "Union");
  EXPECT_EQ(operator_name(LogicalPlan(Apply{scan("a"), scan("b"), true})), "OptionalApply");
  EXPECT_EQ(operator_name(LogicalPlan(SemiApply{scan("a"), scan("b"), true})), "AntiSemiApply");
  EXPECT_EQ(operator_name(LogicalPlan(Empty{})), "Empty");
  EXPECT_EQ(operator_name(LogicalPlan(CallProcedure{"p", std::nullopt, {}, {}})), "CallProcedure");
}

TEST(LogicalPlanTest, ChildrenInTheirOrder) {
  LogicalPlan join(HashJoin{{}, std::nullopt, scan("l"), scan("r")});
  auto children = plan_children(join);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->as<NodeScan>().alias_, "l");
  EXPECT_EQ(children[1]->as<NodeScan>().alias_, "r");
  LogicalPlan list(PatternList{"x", var("b"), scan("input"), scan("sub")});
  children = plan_children(list);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->as<NodeScan>().alias_, "input");
  EXPECT_EQ(children[1]->as<NodeScan>().alias_, "sub");
  // An Argument has no input, and a MultiwayJoin built without inputs also gives an empty list,
  // not null entries.
  EXPECT_TRUE(plan_children(LogicalPlan(Argument{{"a"}})).empty());
  EXPECT_TRUE(plan_children(LogicalPlan(MultiwayJoin{})).empty());
}

TEST(LogicalPlanTest, WriteOperatorInsideASubplan) {
  LogicalPlan create(Create{{CreateNode{"n", {"L"}, {}}}, LogicalPlan(Argument{{"a"}})});
  // The write sits in the right input of the Apply while the root and the left input only read, so
  // the search has to descend into subplans to find it.
  LogicalPlan apply(Apply{scan("a"), std::move(create), false});
  EXPECT_TRUE(contains_write_operator(apply));
  EXPECT_FALSE(contains_write_operator(lowered("MATCH (a)-->(b) RETURN b")));
}

TEST(LogicalPlanTest, ReferencedVariables) {
  std::set<std::string> names;
  PropertyPredicate eq{PredicateKind::kEq, "x", core::StatScalar::int64(1), {}};
  // The scan binds s and tests its property x, yet neither name is expected: only f, which an
  // expression reads as a variable, counts as referenced.
  collect_referenced_variables(LogicalPlan(Filter{var("f"), LogicalPlan(NodeScan{"s", {eq}, "L", std::nullopt})}), names);
  EXPECT_EQ(names, (std::set<std::string>{"f"}));

  names.clear();
  collect_referenced_variables(lowered("MATCH (n) RETURN count(*)"), names);
  EXPECT_EQ(names, (std::set<std::string>{"__agg0"}));  // only the Project reads the aggregate

  // Names used inside comprehensions, quantifiers and EXISTS count.
  names.clear();
  collect_referenced_variables(
      lowered("MATCH (n), (m) WHERE any(x IN n.items WHERE x > m.cap) RETURN 1 AS one"), names);
  // Here x is the quantifier's own variable, so the result also holds names that no operator
  // binds.
  EXPECT_TRUE(names.contains("n") && names.contains("m") && names.contains("x"));
  names.clear();
  collect_referenced_variables(
      lowered("MATCH (a) RETURN [(a)-[r]->(b) WHERE r.since > 1 | b.name] AS names"), names);
  EXPECT_TRUE(names.contains("r") && names.contains("b"));

  // An operator's own references leave its children's out, comprehension variables in.
  names.clear();
  collect_operator_referenced_variables(LogicalPlan(Filter{var("f"), LogicalPlan(Filter{var("g"), scan("n")})}), names);
  EXPECT_EQ(names, (std::set<std::string>{"f"}));
  names.clear();
  collect_operator_referenced_variables(
      lowered("MATCH (n), (m) WHERE n.k = 1 RETURN [x IN n.items WHERE x > m.cap] AS l"), names);
  // The root is the Project, and all three names come from its comprehension. The test on n.k
  // belongs to a child.
  EXPECT_EQ(names, (std::set<std::string>{"m", "n", "x"}));
}

TEST(LogicalPlanTest, BoundVariables) {
  std::set<std::string> names;
  bound_variables(lowered("MATCH (a)-[r]->(b) RETURN a, b"), names);
  // The pattern binds r too, but the Project at the root passes on only a and b.
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
  names.clear();
  bound_variables(LogicalPlan(Union{LogicalPlan(Argument{{"a", "b"}}), LogicalPlan(Argument{{"b", "c"}}), true}),
                  names);
  // A name counts as bound after a Union only if both inputs bind it: {a, b} and {b, c} leave {b}.
  EXPECT_EQ(names, (std::set<std::string>{"b"}));
  names.clear();
  bound_variables(lowered("MATCH (a)-[r]->(b) WITH a, r, b MATCH (b)-->(c) RETURN *"), names);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "r"}));
}

TEST(LogicalPlanTest, EqualityCountsSpansAndFloatsByIeee) {
  const LogicalPlan a = lowered("MATCH (n) WHERE n.x = 1 RETURN n");
  EXPECT_TRUE(plans_equal(a, clone_plan(a)));
  // The same text at another offset.
  EXPECT_FALSE(plans_equal(a, lowered(" MATCH (n) WHERE n.x = 1 RETURN n")));
  LogicalPlan nan(Filter{literal_float(std::nan("")), scan("n")});
  // NaN is unequal to itself, so a plan holding one differs even from its own clone. A false
  // result therefore doesn't prove that a copy went wrong.
  EXPECT_FALSE(plans_equal(nan, clone_plan(nan)));
  LogicalPlan zero(Filter{literal_float(0.0), scan("n")});
  LogicalPlan negative_zero(Filter{literal_float(-0.0), scan("n")});
  EXPECT_TRUE(plans_equal(zero, negative_zero));
  // The predicates are identical and only the scans below differ, so the comparison must reach the
  // children.
  EXPECT_FALSE(plans_equal(LogicalPlan(Filter{var("a"), scan("n")}), LogicalPlan(Filter{var("a"), scan("m")})));
}

TEST(LogicalPlanTest, VeryDeepPlansCloneCompareAndDrop) {
  LogicalPlan plan = scan("n");
  // Each round moves the old tree into a new Filter, giving 100000 levels. Code that recursed once
  // per level could exhaust the stack, and that includes the destructors of plan and copy, which
  // run when the test ends.
  for (int i = 0; i < 100000; ++i) plan = LogicalPlan(Filter{var("n"), std::move(plan)});
  plan = LogicalPlan(Project{{ProjectItem{"n", var("n")}}, std::move(plan), false, true});
  LogicalPlan copy = clone_plan(plan);
  EXPECT_TRUE(plans_equal(plan, copy));
  std::set<std::string> names;
  bound_variables(copy, names);
  EXPECT_EQ(names, (std::set<std::string>{"n"}));
  collect_referenced_variables(copy, names);
  EXPECT_FALSE(contains_write_operator(copy));
  // Compares lengths only, so a failure prints two numbers and not two enormous dumps.
  EXPECT_EQ(dump_plan(copy).size(), dump_plan(plan).size());
}

}  // namespace
}  // namespace korvel::plan::testing
