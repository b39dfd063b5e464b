// What dumps cannot show: which names an ORDER BY key reads, and which names stay in scope.
#include "plan_test_util.h"

namespace korvel::plan::testing {
namespace {

const TopN& top_n_below_project(const LogicalPlan& plan) {
  return plan.as<Project>().input_->as<TopN>();
}

TEST(LowerScopeTest, OrderByAGroupedExpressionReadsTheGroupColumn) {
  // The key repeats the item n.city: it sorts by the column Aggregate produces, a variable named
  // "n.city", since `n` itself is gone after aggregation.
  const LogicalPlan plan = lowered("MATCH (n) RETURN n.city, count(*) ORDER BY n.city");
  const Expr& key = top_n_below_project(plan).sort_keys_[0].expr_;
  ASSERT_TRUE(key.is<Expr::Variable>());
  EXPECT_EQ(key.as<Expr::Variable>().identifier.name, "n.city");
  // Repeating an aggregate call sorts by the aggregate's column.
  const LogicalPlan counted = lowered("MATCH (n) RETURN n.city, count(*) ORDER BY count(*) DESC");
  const SortKey& by_count = top_n_below_project(counted).sort_keys_[0];
  ASSERT_TRUE(by_count.expr_.is<Expr::Variable>());
  EXPECT_EQ(by_count.expr_.as<Expr::Variable>().identifier.name, "__agg0");
  EXPECT_TRUE(by_count.descending_);
  // A variable that names a column follows the column, not an equal-looking item.
  const LogicalPlan swapped = lowered("UNWIND [1] AS a UNWIND [2] AS b RETURN a AS b, b AS a ORDER BY a");
  const Expr& swapped_key = top_n_below_project(swapped).sort_keys_[0].expr_;
  EXPECT_EQ(swapped_key.as<Expr::Variable>().identifier.name, "b");
}

TEST(LowerScopeTest, OptionalMatchBindsItsNames) {
  // The new names stay bound (null where nothing matched) for the clauses that follow.
  EXPECT_EQ(lower_text("OPTIONAL MATCH (n:X)-[r]->(m) WITH n, r, m RETURN n, r, m").find("Error"),
            std::string::npos);
  EXPECT_EQ(lower_text("MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE b.x = 1 RETURN a, r, b")
                .find("BindingNotFound"),
            std::string::npos);
}

TEST(LowerScopeTest, GeneratedNamesAvoidWrittenNames) {
  // `__anon0` and ` anon0` are written by the user here; the generated names step around them.
  const std::string text = lower_text("MATCH p = (`__anon0`)-[:R]->(` anon0`)-->() RETURN *");
  EXPECT_NE(text.find("__anon1"), std::string::npos) << text;
  EXPECT_NE(text.find(" anon1"), std::string::npos) << text;
  // RETURN * lists the written names only.
  EXPECT_NE(text.find("Project  anon0 AS  anon0, __anon0 AS __anon0, p AS p\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace korvel::plan::testing
