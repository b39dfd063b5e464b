// Planning of a cancelled query stops early and hands on a correct plan; planning of a plan too
// large to estimate afresh at every join still finds every join.
#include <atomic>
#include <map>

#include "korvel/plan/expr_text.h"
#include "korvel/plan/pass_filter_pushdown.h"
#include "korvel/read/read_deadline.h"
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

// MATCH (a0:L), ..., (a{n-1}:L) WHERE a0.x = a1.x AND ... RETURN count(*)
std::string chain_query(int n) {
  std::string q = "MATCH ";
  for (int i = 0; i < n; ++i) q += (i ? ", " : "") + ("(a" + std::to_string(i) + ":L)");
  q += " WHERE ";
  for (int i = 0; i + 1 < n; ++i) {
    q += (i ? " AND " : "") + ("a" + std::to_string(i) + ".x = a" + std::to_string(i + 1) + ".x");
  }
  return q + " RETURN count(*) AS c";
}

// The conjuncts of every Filter and HashJoin of the plan, as text, with their counts.
std::map<std::string, int> conjuncts_of(const LogicalPlan& plan) {
  std::map<std::string, int> out;
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    std::vector<Expr> parts;
    if (p->is<Filter>()) split_conjuncts(p->as<Filter>().predicate_, parts);
    if (p->is<HashJoin>()) {
      for (const JoinKey& key : p->as<HashJoin>().keys_) {
        parts.emplace_back(Expr::Binary{cypher::BinaryOp::kEq, key.first, key.second}, cypher::Span{});
      }
    }
    for (const Expr& e : parts) ++out[expr_to_cypher(e)];
    for (const LogicalPlan* child : plan_children(*p)) stack.push_back(child);
  }
  return out;
}

TEST(PlanningStopTest, ACancelledQueryKeepsItsLoweredPlan) {
  const std::atomic<bool> cancelled{true};
  const read::ScopedQueryCancel scope(&cancelled);
  const std::string q = chain_query(5);
  EXPECT_EQ(dump_plan(optimize_plan(lowered(q), StatisticsCatalogue{})), lower_text(q));
}

TEST(PlanningStopTest, PushdownStoppedMidwayKeepsEveryConjunct) {
  const LogicalPlan plan = lowered(chain_query(200));
  const std::map<std::string, int> written = conjuncts_of(plan);
  ASSERT_EQ(written.size(), 199u);
  const std::string pushed = dump_plan(push_down_filters(clone_plan(plan)));
  const std::atomic<bool> cancelled{true};
  const read::ScopedQueryCancel scope(&cancelled);
  const LogicalPlan stopped = push_down_filters(clone_plan(plan));
  EXPECT_EQ(conjuncts_of(stopped), written);
  EXPECT_NE(dump_plan(stopped), pushed);
}

TEST(PlanningStopTest, ALargePlanFindsEveryJoin) {
  // Far past the size up to which every join's inputs are estimated afresh.
  const LogicalPlan plan = optimize_plan(lowered(chain_query(400)), StatisticsCatalogue{});
  int joins = 0;
  int filters = 0;
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    joins += p->is<HashJoin>() ? 1 : 0;
    filters += p->is<Filter>() || p->is<CrossProduct>() ? 1 : 0;
    for (const LogicalPlan* child : plan_children(*p)) stack.push_back(child);
  }
  EXPECT_EQ(joins, 399);
  EXPECT_EQ(filters, 0);
}

}  // namespace
}  // namespace korvel::plan::testing
