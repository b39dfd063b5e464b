// The executors' profile spans: every expansion in row form and every leapfrog join leaves one
// sample in the profile table while profiling is on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvel/core/profile.h"
#include "korvel/exec/factorised/factorised_executor.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/plan_dump.h"
#include "walker_fixture.h"

namespace korvel::exec {
namespace {

using core::PropertyValue;
using testing::person_id;

class ProfileSpans : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KORVEL_PROFILE_DUMP", "1", 1);
    core::detail::reset_profile_switch_for_test();
    const char* names[] = {"ann", "bob", "cid"};
    for (std::uint8_t i = 0; i < 3; ++i) world_.person(i + 1, {{"name", PropertyValue::str(names[i])}});
    for (auto [s, d] : {std::pair{1, 2}, {2, 3}, {3, 1}}) {
      ASSERT_TRUE(world_.session()
                      .stage_edge_upsert("T", person_id(static_cast<std::uint8_t>(s)),
                                         person_id(static_cast<std::uint8_t>(d)), core::EdgeWriteRecord{})
                      .has_value());
    }
    world_.commit();
  }
  void TearDown() override {
    unsetenv("KORVEL_PROFILE_DUMP");
    core::detail::reset_profile_switch_for_test();
  }

  static std::uint64_t samples(std::string_view name) {
    auto table = core::profile_table_snapshot();
    auto it = table.find(name);
    return it == table.end() ? 0 : it->second.count_;
  }

  plan::LogicalPlan plan_of(const std::string& query, plan::OptimizerSwitches switches = {}) {
    auto statement = cypher::parse_query(query);
    EXPECT_TRUE(statement.has_value()) << query;
    auto lowered = plan::lower_to_logical_plan(*statement);
    EXPECT_TRUE(lowered.has_value()) << query;
    return plan::optimize_plan(std::move(*lowered), plan::StatisticsCatalogue{}, switches);
  }

  testing::WalkerWorld world_;
};

TEST_F(ProfileSpans, ExpansionsAndLeapfrogJoinsAreRecorded) {
  const std::uint64_t expands = samples("walker::execute_expand");
  const std::uint64_t joins = samples("walker::execute_multiway_join_factor");

  // The read executor: two Expand operators, one span each.
  EXPECT_EQ(world_.run_plan(plan_of("MATCH (a:Person)-[:T]->(b)-[:T]->(c) WHERE a.name = 'ann' RETURN c.name AS c")),
            "c=String(\"cid\")");
  EXPECT_EQ(samples("walker::execute_expand"), expands + 2);

  // The factorised executor expands in row form when the expansion binds a path.
  auto snap = world_.snapshot();
  const plan::LogicalPlan paths_plan = plan_of("MATCH p = (a:Person)-[:T*1..2]->(b) RETURN length(p) AS n");
  ASSERT_NE(plan::dump_plan(paths_plan).find(" path="), std::string::npos) << plan::dump_plan(paths_plan);
  auto paths = execute_factorized_rows(paths_plan, *snap, {});
  ASSERT_TRUE(paths.has_value()) << paths.error().display();
  EXPECT_EQ(paths->size(), 6u);
  EXPECT_EQ(samples("walker::execute_expand"), expands + 3);

  // A cyclic pattern becomes one leapfrog join: one span, and no expansion.
  const plan::LogicalPlan triangle =
      plan_of("MATCH (a:Person)-[:T]->(b:Person)-[:T]->(c:Person)-[:T]->(a) RETURN a, b, c", {.factorize = true});
  auto rows = execute_factorized_rows(triangle, *snap, {});
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(samples("walker::execute_multiway_join_factor"), joins + 1);
  EXPECT_EQ(samples("walker::execute_expand"), expands + 3);

  // A failing run still closes its span.
  EXPECT_EQ(world_.run_plan(plan_of("MATCH (a:Person)-[:T*$lo..2]->(b) RETURN b")).rfind("error: ", 0), 0u);
  EXPECT_EQ(samples("walker::execute_expand"), expands + 4);
}

}  // namespace
}  // namespace korvel::exec
