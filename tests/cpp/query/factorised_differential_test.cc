// The factorised executor answers every read query of the corpus exactly as the row executor
// does: the same rows in the same order (or the same error), for the plans as lowered and as
// optimized (hash joins and semi-joins included), over data in the memtable, flushed, and split
// between the two.
//
// Where the two executors may differ by design, none of which this corpus reaches:
// - CrossProduct keeps the left side's value of a name both sides bind (the row executor the right's);
// - the row cap is tested on cross products, hash-join build sides, UNWIND output, inside Expand and
//   on the final rows only, so an intermediate result above the cap passes here;
// - TopN evaluates every sort key even under LIMIT 0, so a key that fails to evaluate fails here;
// - an Expand whose source variable is bound nowhere says so in its own words.
// tests/cpp/exec/factorised_executor_test.cc shows each of them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "korvel/cypher/parser.h"
#include "korvel/exec/factorised/factorised_executor.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/plan/build_statistics_catalogue.h"
#include "korvel/plan/lower.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/plan_dump.h"
#include "read_corpus.h"

namespace korvel::query::testing {
namespace {

// A row as text with its names in order, rows in result order.
std::vector<std::string> row_sequence(const std::vector<core::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string text;
    for (const auto& [name, value] : row) text += name + "=" + value.debug() + " ";
    out.push_back(std::move(text));
  }
  return out;
}

class FactorisedDifferentialTest : public ::testing::TestWithParam<Placement> {};

TEST_P(FactorisedDifferentialTest, EveryCorpusQueryGivesTheRowExecutorsRows) {
  int compared = 0;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    QueryWorld world;
    world.ok("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.code IS UNIQUE");
    world.ok("CREATE INDEX FOR (p:Person) ON (p.name)");
    build_graph(world, seed, GetParam());
    if (HasFatalFailure()) return;
    const core::RuntimeMap params{
        {"code", core::RuntimeValue::string("c2")},
        {"id", core::RuntimeValue::string(QueryWorld::node_id(static_cast<std::uint8_t>(1 + seed % 5)).to_string())},
        {"eid", core::RuntimeValue::string(QueryWorld::node_id(101).to_string())},
    };
    const auto catalogue = plan::build_statistics_catalogue(world.manifest());
    const read::Snapshot snapshot = world.snapshot();
    for (const char* text : kCorpus) {
      auto statement = cypher::parse_query(text);
      ASSERT_TRUE(statement.has_value()) << text;
      auto lowered = plan::lower_to_logical_plan(*statement);
      ASSERT_TRUE(lowered.has_value()) << text;
      plan::LogicalPlan optimized =
          plan::optimize_plan(plan::clone_plan(*lowered), catalogue, plan::OptimizerSwitches{.factorize = true});
      for (const plan::LogicalPlan* p : {&*lowered, &optimized}) {
        auto rows = exec::walker::box_execute(*p, snapshot, params);
        auto factorised = exec::execute_factorized_rows(*p, snapshot, params);
        if (!rows) {
          // A failing query fails the same way.
          ASSERT_FALSE(factorised.has_value()) << text;
          EXPECT_EQ(factorised.error().display(), rows.error().display()) << text;
          ++compared;
          continue;
        }
        ASSERT_TRUE(factorised.has_value()) << text << ": " << factorised.error().display();
        EXPECT_EQ(row_sequence(*rows), row_sequence(*factorised))
            << "seed " << seed << ": " << text << "\n" << plan::dump_plan(*p);
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 6 * 2 * static_cast<int>(std::size(kCorpus)));
}

INSTANTIATE_TEST_SUITE_P(Placements, FactorisedDifferentialTest,
                         ::testing::Values(Placement::kMemtable, Placement::kFlushed, Placement::kMixed));

// The pipeline picks the executor from its switches; both answer alike.
TEST(FactorisedPipelineTest, TheSwitchSelectsTheFactorisedExecutor) {
  QueryWorld world;
  build_graph(world, 3, Placement::kMixed);
  const char* query = "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a.code AS a, count(c) AS n ORDER BY a";
  auto plain = world.run(query);
  auto factorised = world.run(query, {}, QuerySwitches{.factorize = true});
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  ASSERT_TRUE(factorised.has_value()) << factorised.error().message;
  EXPECT_FALSE(plain->rows.empty());
  EXPECT_EQ(plain->columns, factorised->columns);
  EXPECT_EQ(row_sequence(plain->rows), row_sequence(factorised->rows));
}

}  // namespace
}  // namespace korvel::query::testing
