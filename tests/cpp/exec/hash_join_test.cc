// HashJoin and the hash semi joins answer what the equality filter they replace would: Cypher
// equality on the keys (an integer joins an equal float), null and NaN joining nothing.
#include <gtest/gtest.h>

#include "korvel/exec/query_limits.h"
#include "walker_fixture.h"

namespace korvel::exec {
namespace {

using testing::expr_of;

plan::LogicalPlan unwind(const char* alias, const char* list) {
  return plan::LogicalPlan(plan::Unwind{alias, expr_of(list), plan::LogicalPlan(plan::Empty{})});
}

// `a.n AS a, b.n AS b` (or just `a.n` for the semi joins) of the join's rows.
plan::LogicalPlan names_of(plan::LogicalPlan input, bool both) {
  std::vector<plan::ProjectItem> items{{"a", expr_of("a.n")}};
  if (both) items.push_back({"b", expr_of("b.n")});
  plan::Project project{std::move(items), std::move(input)};
  project.projected_only_ = true;
  return plan::LogicalPlan(std::move(project));
}

constexpr const char* kBuild =
    "[{k: 1, n: 'i'}, {k: null, n: 'z'}, {k: 0.0 / 0.0, n: 'nan'}, {k: 1.0, n: 'f'}, {k: 9007199254740992, n: 'big'}]";
constexpr const char* kProbe =
    "[{k: 1.0, n: 'p1'}, {k: null, n: 'p2'}, {k: 2, n: 'p3'}, {k: 0.0 / 0.0, n: 'p4'}, {k: 1, n: 'p5'}, "
    "{k: 9007199254740993, n: 'p6'}]";

class HashJoinTest : public ::testing::Test {
 protected:
  std::string join(const char* build, const char* probe, const char* residual = nullptr) {
    plan::HashJoin op{{{expr_of("a.k"), expr_of("b.k")}}, std::nullopt, unwind("a", build), unwind("b", probe)};
    if (residual) op.residual_ = expr_of(residual);
    return world_.run_plan(names_of(plan::LogicalPlan(std::move(op)), true));
  }
  std::string semi(bool anti, const char* outer, const char* inner, const char* residual = nullptr) {
    plan::HashSemiJoin op{{{expr_of("a.k"), expr_of("b.k")}}, std::nullopt, unwind("a", outer), unwind("b", inner)};
    op.anti_ = anti;
    if (residual) op.residual_ = expr_of(residual);
    return world_.run_plan(names_of(plan::LogicalPlan(std::move(op)), false));
  }
  testing::WalkerWorld world_;
};

TEST_F(HashJoinTest, JoinsOnCypherEquality) {
  // Probe order, then build order; 1 and 1.0 join, also inside lists; null and NaN never, and two
  // integers that round to one double stay apart.
  EXPECT_EQ(join(kBuild, kProbe),
            "a=String(\"i\") b=String(\"p1\") | a=String(\"f\") b=String(\"p1\") | "
            "a=String(\"i\") b=String(\"p5\") | a=String(\"f\") b=String(\"p5\")");
  EXPECT_EQ(join(kBuild, kProbe, "a.n = 'f'"), "a=String(\"f\") b=String(\"p1\") | a=String(\"f\") b=String(\"p5\")");
  EXPECT_EQ(join(kBuild, kProbe, "null"), "");
  EXPECT_EQ(join("[{k: 'x', n: 's'}, {k: [1], n: 'l'}]", "[{k: 'x', n: 't'}, {k: [1.0], n: 'm'}, {k: [1], n: 'o'}]"),
            "a=String(\"s\") b=String(\"t\") | a=String(\"l\") b=String(\"m\") | a=String(\"l\") b=String(\"o\")");
  // Lists holding a null equal nothing.
  EXPECT_EQ(join("[{k: [1, null], n: 'l'}]", "[{k: [1, null], n: 'm'}, {k: [1.0, 2], n: 'o'}]"), "");
}

TEST_F(HashJoinTest, ProbeBindingsWinOnAClash) {
  plan::HashJoin op{{{expr_of("x.k"), expr_of("x.k")}}, std::nullopt, unwind("x", "[{k: 1, n: 'build'}]"),
                    unwind("x", "[{k: 1.0, n: 'probe'}]")};
  plan::Project project{{{"n", expr_of("x.n")}}, plan::LogicalPlan(std::move(op))};
  project.projected_only_ = true;
  EXPECT_EQ(world_.run_plan(plan::LogicalPlan(std::move(project))), "n=String(\"probe\")");
}

TEST_F(HashJoinTest, SemiJoinsKeepOrDropOuterRows) {
  const char* outer = "[{k: 1, n: 'one'}, {k: null, n: 'null'}, {k: 2, n: 'two'}, {k: 0.0 / 0.0, n: 'nan'}]";
  const char* inner = "[{k: 1.0, n: 'f'}, {k: 0.0 / 0.0, n: 'g'}, {k: null, n: 'h'}]";
  EXPECT_EQ(semi(false, outer, inner), "a=String(\"one\")");
  EXPECT_EQ(semi(true, outer, inner), "a=String(\"null\") | a=String(\"two\") | a=String(\"nan\")");
  // A residual that is never true leaves no match.
  EXPECT_EQ(semi(false, outer, inner, "b.n = 'other'"), "");
  EXPECT_EQ(semi(true, outer, inner, "b.n = 'other'"),
            "a=String(\"one\") | a=String(\"null\") | a=String(\"two\") | a=String(\"nan\")");
  EXPECT_EQ(semi(false, outer, inner, "b.n = 'f' AND a.n = 'one'"), "a=String(\"one\")");
  EXPECT_EQ(semi(false, outer, "[]"), "");
  EXPECT_EQ(semi(true, outer, "[]"), "a=String(\"one\") | a=String(\"null\") | a=String(\"two\") | a=String(\"nan\")");
}

TEST_F(HashJoinTest, SemiJoinsRunTheirInnerInputFirst) {
  // When both inputs fail, the inner one ran first and its error is the one reported; over the row
  // cap, the inner input fails before the outer one runs.
  for (bool anti : {false, true}) {
    EXPECT_EQ(semi(anti, "5", "'x'"), "error: runtime: UNWIND requires a list; got STRING");
    ScopedRowCap cap(2);
    EXPECT_EQ(semi(anti, "5", "[{k: 1}, {k: 2}, {k: 3}]"), "error: query exceeded the configured row cap of 2");
  }
  // HashJoin keeps its build input first.
  EXPECT_EQ(join("5", "'x'"), "error: runtime: UNWIND requires a list; got INTEGER");
}

}  // namespace
}  // namespace korvel::exec
