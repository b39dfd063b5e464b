// The optimizer rounds end to end, and the switch test of the multiway-join rewrite.
#include "korvel/base/env.h"
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

Pass optimized(StatisticsCatalogue c = {}) {
  return [c](LogicalPlan p) { return optimize_plan(std::move(p), c); };
}

TEST(OptimizeRoundsTest, PassesMeetAcrossRounds) {
  StatisticsCatalogue c;
  c.labels_["User"].properties_["email"] = PropertyStatistics{.indexed_ = true};
  expect_after(optimized(c), {
      // Pushdown moves the id test onto the scan of b, where it becomes a lookup.
      {"MATCH (a), (b) WHERE id(b) = 'a0000000-0000-4000-8000-000000000001' RETURN b",
       "Project b AS b\n  CrossProduct\n    NodeScan a properties=[]\n"
       "    NodeById b id text='a0000000-0000-4000-8000-000000000001'\n      Empty\n"},
      // In a conjunction too, the scan predicate going back above the lookup.
      {"MATCH (u:User) WHERE u.email = $e AND u.age > 3 RETURN u.name",
       "Project u.name AS u.name\n  Filter (u.age > 3)\n    NodeByPropertyValue u:User email = $e via=equality\n      Empty\n"},
      {"MATCH (u:User) WHERE u.email = $e RETURN u.name",
       "Project u.name AS u.name\n  NodeByPropertyValue u:User email = $e via=equality\n    Empty\n"},
      {"MATCH (a)-[:KNOWS]->(b:Person) WHERE b:Person AND a.x = 1 RETURN b.name",
       "Project b.name AS b.name\n  Expand (a)-[:KNOWS]->(b:Person)\n    NodeScan a predicates=[x = 1] properties=[x]\n"},
      {"MATCH ()-[r:KNOWS]->() RETURN count(r)",
       "Project __agg0 AS count(r)\n  EdgeTypeCount [KNOWS] AS __agg0\n"},
  });
}

// The shortcut looks at the lowered plan only: here the Filter that stops it goes in the first
// round, and the count stays an Aggregate over the expansion.
TEST(OptimizeRoundsTest, CountShortcutRunsOnceBeforeTheRounds) {
  expect_after(optimized(), {{"MATCH ()-[r:KNOWS]->() WHERE true RETURN count(r)",
       "Project __agg0 AS count(r)\n  Aggregate keys=[] aggregates=[count(r) AS __agg0]\n    Expand (__anon0)-[r:KNOWS]->(__anon1)\n      NodeScan __anon0 properties=[]\n"}});
}

TEST(OptimizeRoundsTest, UnchangedPlanComesBackEqual) {
  const std::string_view q = "MATCH (n:A) RETURN n";
  EXPECT_EQ(after(q, optimized()), lower_text(q));
}

TEST(OptimizeRoundsTest, SwitchTest) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},       {"   ", false}, {"1", true},      {"on", true},
      {"yes", true},    {" TRUE ", true},  {"True", true}, {"\u00a0on\u3000", true},
      {"2", false},     {"y", false},      {"enabled", false}, {"tr ue", false},
      {"\xff" "1", false},
  };
  // The pipeline reads both switches with the environment layer's boolean rule.
  for (const Case& c : cases) {
    const auto value = c.value ? std::optional<std::string_view>(c.value) : std::nullopt;
    EXPECT_EQ(base::boolean_switch_on(value), c.on) << (c.value ? c.value : "<unset>");
  }
}

}  // namespace
}  // namespace korvel::plan::testing
