// The optimizer changes plans, never answers: every query of a corpus runs over random small
// graphs twice, once as lowered and once optimized, and the two row multisets must be equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "korvel/cypher/parser.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/plan/build_statistics_catalogue.h"
#include "korvel/plan/lower.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/plan_dump.h"
#include "read_corpus.h"

namespace korvel::query::testing {
namespace {

class OptimizerOracleTest : public ::testing::TestWithParam<Placement> {
 protected:
  // A fresh session with the constraint and the index declared before any data, so the
  // access-path pass finds them from the first query on.
  void start_world() {
    world_ = std::make_unique<QueryWorld>();
    world_->ok("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.code IS UNIQUE");
    world_->ok("CREATE INDEX FOR (p:Person) ON (p.name)");
  }

  // The lowered plan of `text` and its optimized form, as the pipeline would run them.
  std::optional<std::pair<plan::LogicalPlan, plan::LogicalPlan>> plans(const char* text) {
    auto statement = cypher::parse_query(text);
    EXPECT_TRUE(statement.has_value()) << text;
    if (!statement) return std::nullopt;
    auto lowered = plan::lower_to_logical_plan(*statement);
    EXPECT_TRUE(lowered.has_value()) << text << ": " << (lowered ? "" : lowered.error().display());
    if (!lowered) return std::nullopt;
    const auto catalogue = plan::build_statistics_catalogue(world_->manifest());
    plan::LogicalPlan optimized = plan::optimize_plan(plan::clone_plan(*lowered), catalogue);
    return std::pair{std::move(*lowered), std::move(optimized)};
  }

  std::unique_ptr<QueryWorld> world_;
};

TEST_P(OptimizerOracleTest, OptimizedPlansGiveTheSameRows) {
  int changed = 0;
  int compared = 0;
  int hash_joins = 0;
  int semi_joins = 0;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    start_world();
    build_graph(*world_, seed, GetParam());
    if (HasFatalFailure()) return;
    const core::RuntimeMap params{
        {"code", core::RuntimeValue::string("c2")},
        {"id", core::RuntimeValue::string(QueryWorld::node_id(static_cast<std::uint8_t>(1 + seed % 5)).to_string())},
        {"eid", core::RuntimeValue::string(QueryWorld::node_id(101).to_string())},
    };
    for (const char* text : kCorpus) {
      auto planned = plans(text);
      if (!planned) continue;
      auto& [lowered, optimized] = *planned;
      if (!plan::plans_equal(lowered, optimized)) ++changed;
      const std::string shown = plan::dump_plan(optimized);
      hash_joins += shown.find("HashJoin") != std::string::npos;
      semi_joins += shown.find("HashSemiJoin") != std::string::npos;
      const read::Snapshot snapshot = world_->snapshot();
      auto before = exec::walker::box_execute(lowered, snapshot, params);
      auto after = exec::walker::box_execute(optimized, snapshot, params);
      if (!before) {
        // A failing query must fail the same way.
        ASSERT_FALSE(after.has_value()) << text;
        EXPECT_EQ(after.error().display(), before.error().display()) << text;
        ++compared;
        continue;
      }
      ASSERT_TRUE(after.has_value()) << text << ": " << after.error().display();
      EXPECT_EQ(row_multiset(*before), row_multiset(*after))
          << "seed " << seed << ": " << text << "\nlowered:\n"
          << plan::dump_plan(lowered) << "optimized:\n"
          << plan::dump_plan(optimized);
      ++compared;
    }
  }
  // The comparison means something only if the optimizer did rewrite most of the corpus.
  EXPECT_GT(changed, compared / 2);
  // Six seeds of the join and existential queries above.
  EXPECT_GE(hash_joins, 6 * 6);
  EXPECT_GE(semi_joins, 6 * 6);
}

INSTANTIATE_TEST_SUITE_P(Placements, OptimizerOracleTest,
                         ::testing::Values(Placement::kMemtable, Placement::kFlushed, Placement::kMixed));

// The pipeline runs the optimized plan: an equality on an indexed or unique property becomes an
// index lookup, and its answer is the scan's.
TEST(OptimizerPipelineTest, IndexedEqualityBecomesALookup) {
  QueryWorld w;
  w.ok("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.code IS UNIQUE");
  w.ok("CREATE INDEX FOR (p:Person) ON (p.name)");
  w.stage(1, "Person", {{"code", PropertyValue::str("a")}, {"name", PropertyValue::str("ann")}});
  w.stage(2, "Person", {{"code", PropertyValue::str("b")}, {"name", PropertyValue::str("ann")}});
  w.stage(3, "Person", {{"code", PropertyValue::str("c")}, {"name", PropertyValue::str("bob")}});
  w.commit();
  const auto catalogue = plan::build_statistics_catalogue(w.manifest());
  struct Case {
    const char* query;
    const char* plan;
    const char* rows;
  };
  const Case cases[] = {
      {"MATCH (p:Person) WHERE p.code = 'b' RETURN p.name AS name",
       "Project p.name AS name\n  NodeByPropertyValue p:Person code = 'b' via=unique\n    Empty\n", "ann"},
      {"MATCH (p:Person {name: 'ann'}) RETURN p.code AS code",
       "Project p.code AS code\n  NodeByPropertyValue p:Person name = 'ann' via=equality\n    Empty\n", "a b"},
  };
  for (const Case& c : cases) {
    auto statement = cypher::parse_query(c.query);
    ASSERT_TRUE(statement.has_value());
    auto lowered = plan::lower_to_logical_plan(*statement);
    ASSERT_TRUE(lowered.has_value());
    EXPECT_EQ(plan::dump_plan(plan::optimize_plan(std::move(*lowered), catalogue)), c.plan) << c.query;
    const QueryOutput out = w.ok(c.query);
    std::vector<std::string> got;
    for (const auto& row : out.rows) got.push_back(row.begin()->second.debug());
    std::sort(got.begin(), got.end());
    std::string joined;
    for (const auto& g : got) joined += (joined.empty() ? "" : " ") + g;
    std::string expected;
    for (std::string_view rest = c.rows; !rest.empty();) {
      const std::size_t end = std::min(rest.find(' '), rest.size());
      expected += (expected.empty() ? "" : " ") + std::string("String(\"") + std::string(rest.substr(0, end)) + "\")";
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    EXPECT_EQ(joined, expected) << c.query;
  }
}

}  // namespace
}  // namespace korvel::query::testing
