// The row operators, limits and refusals of the read executor, over queries that need no data.
#include <gtest/gtest.h>

#include <cmath>

#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/walker_operators.h"
#include "walker_fixture.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

// The test framework builds a new fixture for each test, so persons committed in one test are not
// seen by another.
class WalkerOperatorsTest : public ::testing::Test {
 protected:
  testing::WalkerWorld world_;
};

// The expected text is what the fixture renders: an empty string for no rows, or a line starting
// with "error: " when the query fails.
struct Case {
  const char* query;
  const char* rows;
};

// DISTINCT separates values more finely than the = operator does: 1 and 1.0 stay two rows, while
// the repeated integer 1 collapses. UNWIND treats null like an empty list, but a scalar is an
// error.
TEST_F(WalkerOperatorsTest, RowOperators) {
  const Case cases[] = {
      {"RETURN 1 AS x, 'a' AS y", "x=Integer(1) y=String(\"a\")"},
      {"UNWIND null AS x RETURN x", ""},
      {"UNWIND [] AS x RETURN x", ""},
      {"UNWIND 5 AS x RETURN x", "error: runtime: UNWIND requires a list; got INTEGER"},
      {"UNWIND [[1, 2], null] AS xs UNWIND xs AS x RETURN x", "x=Integer(1) | x=Integer(2)"},
      // null and a non-boolean drop the row without error
      {"UNWIND [1, 2, 3] AS x WITH x WHERE CASE x WHEN 1 THEN null WHEN 2 THEN 'yes' ELSE true END RETURN x",
       "x=Integer(3)"},
      {"RETURN 1 AS x UNION RETURN 1 AS x", "x=Integer(1)"},
      {"RETURN 1 AS x UNION ALL RETURN 1 AS x", "x=Integer(1) | x=Integer(1)"},
      {"UNWIND [1, 2] AS a UNWIND ['x', 'y'] AS b RETURN a, b",
       "a=Integer(1) b=String(\"x\") | a=Integer(1) b=String(\"y\") | a=Integer(2) b=String(\"x\") | "
       "a=Integer(2) b=String(\"y\")"},
      {"UNWIND [1, 1, 2, 1.0] AS x RETURN DISTINCT x", "x=Integer(1) | x=Integer(2) | x=Float(1.0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(world_.run(c.query), c.rows) << c.query;
}

// One empty row and no rows both render as an empty string, so the row list itself is inspected.
// That single row gives an operator placed over Empty something to run on.
TEST_F(WalkerOperatorsTest, EmptyGivesOneEmptyRow) {
  auto snap = world_.snapshot();
  auto rows = walker::box_execute(plan::LogicalPlan(plan::Empty{}), *snap, {});
  ASSERT_TRUE(rows.has_value());
  // Fatal, because front() on an empty list would be undefined.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().empty());
}

TEST_F(WalkerOperatorsTest, RefusesWriteOperators) {
  // The Set sits below a Project, so the refusal must also cover write operators under the root.
  // No person has been added here, so the error does not depend on any row reaching the Set.
  plan::Set set{{plan::SetProperty{"n", "x", testing::expr_of("1")}}, plan::LogicalPlan(plan::NodeScan{"n", {}, std::nullopt, std::nullopt})};
  plan::Project project{{{"x", testing::expr_of("1")}}, plan::LogicalPlan(std::move(set))};
  EXPECT_EQ(world_.run_plan(plan::LogicalPlan(std::move(project))),
            "error: runtime: write operators require execute_write(plan, &mut WriterSession, params)");
}

TEST_F(WalkerOperatorsTest, SkipAndLimitParameters) {
  const std::string q = "UNWIND [1, 2, 3] AS x RETURN x SKIP $s LIMIT $l";
  auto run = [&](Params p) { return world_.run(q, p); };
  // Skipping one of 1, 2, 3 leaves 2 and 3, and the limit keeps the 2.
  EXPECT_EQ(run({{"s", RuntimeValue::integer(1)}, {"l", RuntimeValue::integer(1)}}), "x=Integer(2)");
  EXPECT_EQ(run({{"s", RuntimeValue::integer(0)}, {"l", RuntimeValue::integer(-1)}}),
            "error: runtime: LIMIT parameter `$l` must be non-negative");
  // A fractional limit is refused, not rounded.
  EXPECT_EQ(run({{"s", RuntimeValue::integer(0)}, {"l", RuntimeValue::floating(2.5)}}),
            "error: runtime: LIMIT parameter `$l` must be an integer, got FLOAT");
  // A missing parameter is an error, not a skip of zero.
  EXPECT_EQ(run({{"l", RuntimeValue::integer(1)}}), "error: runtime: SKIP parameter `$s` not provided");
}

TEST_F(WalkerOperatorsTest, CrossProductChecksTheCapBeforeBuilding) {
  RowList thousand(1000, core::Row{{"a", RuntimeValue::integer(1)}});
  RowList other(1000, core::Row{{"b", RuntimeValue::integer(2)}});
  // The product has 1000 * 1000 = 1,000,000 rows, one more than this cap, while either input alone
  // is far below it.
  ScopedRowCap cap(999999);
  EXPECT_EQ(testing::rows_text(cross_join_rows(thousand, RowList{})), "");
  EXPECT_EQ(testing::rows_text(cross_join_rows(RowList{}, thousand)), "");
  EXPECT_EQ(testing::rows_text(cross_join_rows(thousand, other)),
            "error: query exceeded the configured row cap of 999999");
  // The right row wins on a name clash.
  EXPECT_EQ(testing::rows_text(cross_join_rows({core::Row{{"a", RuntimeValue::integer(1)}}},
                                               {core::Row{{"a", RuntimeValue::integer(2)}}})),
            "a=Integer(2)");
}

TEST_F(WalkerOperatorsTest, RowCapAndDeadline) {
  {
    // The cap is inclusive: four rows pass and the fifth fails. It ends with this block, so it
    // does not affect the writes that follow.
    ScopedRowCap cap(4);
    EXPECT_EQ(world_.run("UNWIND [1, 2, 3, 4] AS x RETURN x"), "x=Integer(1) | x=Integer(2) | x=Integer(3) | x=Integer(4)");
    // The LIMIT does not help here, because the five unwound rows count before it cuts them to
    // one.
    EXPECT_EQ(world_.run("UNWIND [1, 2, 3, 4, 5] AS x RETURN x LIMIT 1"),
              "error: query exceeded the configured row cap of 4");
  }
  // The persons need no properties, since the queries below only count how many rows the scan
  // yields.
  world_.person(1, {});
  world_.person(2, {});
  world_.person(3, {});
  world_.commit();
  {
    // A LIMIT without ORDER BY builds only the rows it keeps, so the scan's three nodes never count.
    ScopedRowCap cap(2);
    EXPECT_EQ(world_.run("MATCH (n:Person) RETURN 1 AS one LIMIT 2"), "one=Integer(1) | one=Integer(1)");
    EXPECT_EQ(world_.run("MATCH (n:Person) RETURN 1 AS one"), "error: query exceeded the configured row cap of 2");
  }
  {
    QueryLimits limits;
    // The deadline is the current time, so it has been reached by the time the query checks it,
    // however fast it runs.
    limits.deadline_ = read::ReadClock::now();
    ScopedQueryLimits scope(limits);
    EXPECT_EQ(world_.run("RETURN 1 AS x"), "error: query exceeded the configured timeout");
  }
}

// Builds a chain of 3000 projections, each adding 1 to the x of the one before, so the result 3000
// also shows that no step was lost or repeated. Handling the plan with one stack frame per level
// would make the stack grow with the query's length.
TEST_F(WalkerOperatorsTest, DeepPlansRunWithoutRecursion) {
  std::string query = "WITH 0 AS x";
  for (int i = 0; i < 3000; ++i) query += " WITH x + 1 AS x";
  query += " RETURN x";
  EXPECT_EQ(world_.run(query), "x=Integer(3000)");
}

}  // namespace
}  // namespace korvel::exec
