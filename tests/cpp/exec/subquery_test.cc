// Correlated subplans: SemiApply, Apply, PatternList and the Argument leaf.
#include <gtest/gtest.h>

#include "walker_fixture.h"

namespace korvel::exec {
namespace {

using plan::LogicalPlan;
using testing::expr_of;

// Takes the input by value and moves it into the node, so plans are built from the leaf outwards.
LogicalPlan unwind(const std::string& alias, const std::string& list, LogicalPlan input) {
  return plan::Unwind{alias, expr_of(list), std::move(input)};
}
LogicalPlan xs() { return unwind("x", "[1, 2, 3]", plan::Empty{}); }
// No outer row in these tests binds "absent"; the expected rows show neither an error nor a column
// for it.
LogicalPlan argument() { return plan::Argument{{"x", "absent"}}; }

class SubqueryTest : public ::testing::Test {
 protected:
  testing::WalkerWorld world_;
};

TEST_F(SubqueryTest, SemiApplyKeepsRowsByWhetherTheSubplanFindsRows) {
  // The subplan is moved into the plan, so each call builds a fresh one and the two runs differ in
  // the anti flag alone.
  auto semi = [&](bool anti) {
    LogicalPlan sub = plan::Filter{expr_of("x > 1"), argument()};
    return world_.run_plan(plan::SemiApply{xs(), std::move(sub), anti});
  };
  EXPECT_EQ(semi(false), "x=Integer(2) | x=Integer(3)");
  EXPECT_EQ(semi(true), "x=Integer(1)");
  // Over an empty input the subplan never runs, so its Argument never fails.
  EXPECT_EQ(world_.run_plan(plan::SemiApply{unwind("x", "[]", plan::Empty{}), argument(), false}), "");
}

TEST_F(SubqueryTest, ApplyOverlaysSubplanRows) {
  // The subplan rebinds x: its value wins. x = 2 gives no subplan rows and drops the row.
  LogicalPlan sub = unwind("y", "CASE x WHEN 2 THEN [] ELSE [x * 10, x * 10 + 1] END", argument());
  // Project sits above the unwind, so y is computed from the outer x before x is negated: x = 1
  // gives y = 10 and 11, then x = -1.
  sub = plan::Project{{{"x", expr_of("-x")}}, std::move(sub)};
  LogicalPlan apply = plan::Apply{xs(), std::move(sub), false};
  EXPECT_EQ(world_.run_plan(apply),
            "x=Integer(-1) y=Integer(10) | x=Integer(-1) y=Integer(11) | x=Integer(-3) y=Integer(30) | "
            "x=Integer(-3) y=Integer(31)");
}

TEST_F(SubqueryTest, OptionalApplyKeepsUnmatchedRowsWithNulls) {
  // Bindings print in name order, so m precedes x although RETURN lists x first.
  EXPECT_EQ(world_.run("UNWIND [1] AS x OPTIONAL MATCH (m:Nobody) RETURN x, m"), "m=Null x=Integer(1)");
}

TEST_F(SubqueryTest, PatternListCollectsTheProjection) {
  LogicalPlan sub = unwind("y", "CASE x WHEN 1 THEN [] ELSE [x, x + 1] END", argument());
  // An outer row without subplan rows stays, with an empty list. For x = 2 the subplan yields y =
  // 2 and 3, collected as 4 and 6.
  LogicalPlan list = plan::PatternList{"ys", expr_of("y * 2"), xs(), std::move(sub)};
  EXPECT_EQ(world_.run_plan(list),
            "x=Integer(1) ys=List([]) | x=Integer(2) ys=List([Integer(4), Integer(6)]) | "
            "x=Integer(3) ys=List([Integer(6), Integer(8)])");
}

TEST_F(SubqueryTest, ArgumentNeedsAnOuterRow) {
  EXPECT_EQ(world_.run_plan(argument()),
            "error: runtime: Argument operator requires an outer row from a containing SemiApply / PatternList");
}

}  // namespace
}  // namespace korvel::exec
