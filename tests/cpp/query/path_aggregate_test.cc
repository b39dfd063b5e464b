// Aggregates over chain patterns computed from node weights give the rows the usual execution
// gives: the same rows in the same order, or the same error. The usual execution is forced with a
// row cap (under which nothing is computed over factors); the factorised executor answers too.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "korvel/cypher/parser.h"
#include "korvel/exec/factorised/factorised_executor.h"
#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/exec/path_aggregates/path_aggregate.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/plan/build_statistics_catalogue.h"
#include "korvel/plan/lower.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/plan_dump.h"
#include "korvel/read/cache_set.h"
#include "read_corpus.h"

namespace korvel::query::testing {
namespace {

constexpr int kNo = 0, kYes = 1, kEither = 2;  // computed over factors on every graph, none, or some

struct Case {
  const char* query;
  int factored;
};

// `k` is a small integer on every person, `code` a unique string, `name` a repeated one; `age`
// mixes integers, floats, NaN and null, so aggregates of it fall back to the usual execution.
const Case kCases[] = {
    // One hop: degrees per group, the group read from either end.
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.code AS b, count(a.code) AS n", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b AS b, count(*) AS n", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name AS name, count(b) AS n, sum(b.k) AS s, avg(b.k) AS m", kYes},
    {"MATCH (a:Person)<-[:KNOWS]-(b:Person) WHERE b.k > 0 RETURN a.k AS k, min(b.code) AS lo, max(b.k) AS hi", kYes},
    {"MATCH (a:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS city, count(*) AS n, avg(a.k) AS k", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*) AS n, sum(a.k) AS s, min(b.name) AS lo, max(a.code) AS hi", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.k = 9 RETURN count(*) AS n, sum(a.k) AS s, max(b.k) AS hi, avg(b.k) AS m", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.k = 9 RETURN b.code AS b, count(*) AS n", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code AS a, a.name AS name, count(b.code) AS n ORDER BY n DESC LIMIT 3", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b, count(a.code) AS n ORDER BY n DESC, b.code LIMIT 1 MATCH (b)-[:LIVES_IN]->(c) RETURN b.code AS b, n, c.name AS city", kYes},
    // A TopN on counts over groups of one node each builds only the groups it may keep: ties at
    // its last row, ascending, SKIP, several keys; a key shared by several nodes builds them all.
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.code AS b, count(*) AS n ORDER BY n LIMIT 2", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b AS b, count(a) AS n ORDER BY n DESC SKIP 1 LIMIT 2", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.code AS b, count(*) AS n, count(a.age) AS m ORDER BY m DESC, n LIMIT 3", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.name AS name, count(*) AS n ORDER BY n DESC LIMIT 1", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.k AS k, count(*) AS n ORDER BY n DESC LIMIT 1", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b, count(*) AS n ORDER BY n LIMIT 3 RETURN b.code AS b, b.name AS name, n", kYes},
    // Two hops: in-degree times out-degree, relationship uniqueness over self-loops.
    {"MATCH (a:Person)-[r1:KNOWS]->(b:Person)-[r2:KNOWS]->(c:Person) RETURN a.code AS a, count(*) AS n", kYes},
    {"MATCH (a:Person)-[r1:KNOWS]->(b:Person)-[r2:KNOWS]->(c:Person) RETURN c.name AS c, count(a) AS n, sum(a.k) AS s", kYes},
    {"MATCH (a:Person)-[r1:KNOWS]->(b:Person)-[r2:KNOWS]->(c:Person) WHERE b.k < 2 AND c.k > 0 RETURN b.code AS b, count(*) AS n, sum(c.k) AS s, avg(a.k) AS m", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS city, count(*) AS n, sum(a.k) AS s", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)<-[:KNOWS]-(c:Person) RETURN a.code AS a, count(*) AS n, sum(c.k) AS s", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN a.code AS a, max(c.code) AS hi", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) RETURN a.k AS k, min(c.name) AS lo, max(b.code) AS hi", kYes},
    {"MATCH (a:Person)-[r1:KNOWS]->(b:Person)-[r2:KNOWS]->(c:Person) WHERE a.k > 0 RETURN count(*) AS n, sum(c.k) AS s, avg(b.k) AS m", kYes},
    // Counts alone, met in the middle of the chain; filters on the ends and the middle.
    {"MATCH (a:Person)-[r1:KNOWS]->(b:Person)-[r2:KNOWS]->(c:Person) RETURN count(*) AS n", kYes},
    {"MATCH (a:Person)-[r1:KNOWS]->(b:Person)-[r2:KNOWS]->(c:Person) WHERE b.k < 2 AND toString(c.k) <> '0' RETURN count(*) AS n", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) WHERE a.name <> 'x' RETURN count(*) AS n", kEither},
    {"MATCH (a:Person)<-[:KNOWS]-(b:Person)-[:LIVES_IN]->(c:City) WHERE c.name IS NOT NULL RETURN count(b) AS n", kYes},
    // Hops off the chain multiply its counts and sums, grouped or not; through WITH too. Sharing a
    // type with a hop whose relationship must differ, they are left to the usual execution.
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.k > 0 WITH a, b MATCH (a)-[:LIVES_IN]->(c:City) WHERE c.name <> 'x' RETURN count(a) AS n", kYes},
    {"MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(d:Person) RETURN count(*) AS n", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City), (b)<-[:KNOWS]-(d:Person) WHERE d.k < 3 RETURN count(*) AS n", kEither},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:LIVES_IN]->(c:City) RETURN c.name AS c, count(*) AS n, sum(a.k) AS s", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WITH a, b MATCH (b)-[:LIVES_IN]->(c:City) WITH a, b, c MATCH (b)-[:KNOWS]->(d:Person) RETURN a.code AS a, count(*) AS n, sum(b.k) AS s, avg(c.k) AS m, min(b.code) AS lo", kYes},
    {"MATCH (a:Person)-[r1:KNOWS]->(b:Person)-[r2:KNOWS]->(c:Person) WITH a, b, c MATCH (b)-[:LIVES_IN]->(d:City) RETURN c.code AS c, count(*) AS n, sum(a.k) AS s", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WITH a, b MATCH (b)-[:LIVES_IN]->(c:City) WITH a, b, c MATCH (b)-[:KNOWS]->(d:Person) RETURN c.name AS c, count(*) AS n, sum(a.k) AS s", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WITH a, b MATCH (a)-[:KNOWS]->(c:Person) WHERE c.k > 0 RETURN count(*) AS n", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WITH a, b MATCH (b)-[:LIVES_IN]->(c:City) WITH a, b, c MATCH (b)-[:KNOWS]->(d:Person) WHERE d.k > 0 RETURN count(*) AS n", kYes},
    // Three hops.
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) RETURN count(*) AS n", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)<-[:KNOWS]-(c:Person)-[:KNOWS]->(d:Person) WHERE b.k < 2 RETURN count(d) AS n", kYes},
    {"MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS]->(b:Person)<-[:KNOWS]-(d:Person)<-[:KNOWS]-(e:Person) RETURN count(*) AS n", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person)-[:KNOWS]->(e:Person) RETURN count(*) AS n", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:LIVES_IN]->(d:City) RETURN c.code AS c, count(d) AS n, sum(b.k) AS s", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:LIVES_IN]->(d:City) RETURN d.name AS d, count(*) AS n, sum(b.k) AS s", kEither},
    {"MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person)-[:KNOWS]->(d:Person) RETURN a.code AS a, count(d) AS n, max(d.k) AS hi", kNo},
    // Ranged hops, walked through any live node (not the node edges dangle to); a walk that may
    // repeat an edge (a self-loop walked twice, the single hop walked again) is left to the usual
    // execution.
    {"MATCH (a:Person)-[*1..2]->(c:City) RETURN c.name AS c, count(*) AS n, sum(a.k) AS s", kYes},
    {"MATCH (c:City)<-[*1..2]-(a:Person) RETURN c.name AS c, count(a) AS n, min(a.code) AS lo, max(a.k) AS hi", kYes},
    {"MATCH (a:Person)-[*1..2]->(c:City) WHERE a.k > 0 RETURN count(*) AS n, avg(a.k) AS m", kYes},
    {"MATCH (a:Person)-[*1..1]->(b) WHERE a.k > 0 RETURN b.code AS b, count(*) AS n", kYes},
    {"MATCH (a:Person)-[:KNOWS*1..2]->(b:Person) RETURN count(*) AS n", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[*1..2]->(c:City) RETURN a.code AS a, count(*) AS n", kNo},
    {"MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN*1..1]-(b:Person) RETURN a.code AS a, count(b) AS n", kNo},
    {"MATCH (a:Person)-[*2..3]->(c:City) RETURN count(*) AS n", kNo},
    {"MATCH (a:Person)-[:KNOWS*1..$hi]->(c:Person) RETURN count(*) AS n", kNo},
    // collect lists the values in row order: by the scanned node, then each hop's edges in the
    // order an expansion meets them, a ranged hop's shorter walks first. With a hop off the chain,
    // or a value read other than from the label's columns, it is left to the usual execution.
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code AS a, collect(b.code) AS cs", kYes},
    {"MATCH (a:Person)<-[:KNOWS]-(b:Person) RETURN a.name AS a, collect(b.code) AS cs, count(*) AS n", kYes},
    {"MATCH (a:Person)-[r1:KNOWS]->(b:Person)-[r2:KNOWS]->(c:Person) RETURN b.code AS b, collect(c.code) AS cs, collect(a.age) AS ages", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) WHERE a.k > 0 RETURN c.name AS c, collect(a.code) AS cs", kEither},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)<-[:KNOWS]-(c:Person) RETURN collect(c.code) AS cs, sum(a.k) AS s", kYes},
    {"MATCH (a:Person)-[*1..2]->(c:City) RETURN c.name AS c, collect(a.code) AS cs", kYes},
    {"MATCH (c:City)<-[*1..2]-(a:Person) RETURN collect(a.name) AS cs", kYes},
    {"MATCH (a:Person)-[:KNOWS*1..2]->(b:Person)-[:GONE|LIVES_IN]->(c:City) WHERE b.k > 0 RETURN a.code AS a, count(*) AS n", kEither},
    {"MATCH (c:City)<-[:LIVES_IN|GONE]-(a:Person) WHERE c.name = 'Rome' RETURN c.name AS c, collect(a.code) AS cs", kYes},
    {"MATCH (a:Person)-[:KNOWS*1..1]-(b:Person) RETURN a.code AS a, collect(b.code) AS bs, count(*) AS n", kYes},
    {"MATCH (a:City)-[*1..2]-(b:Person) RETURN b.code AS b, count(*) AS n, collect(a.name) AS cs, min(a.name) AS lo", kYes},
    {"MATCH (a:City)-[*1..2]-(b:City) RETURN a.name AS a, count(*) AS n", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:LIVES_IN]->(c:City) RETURN c.name AS c, collect(b.code) AS cs", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code AS a, collect(b) AS bs", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code AS a, collect(DISTINCT b.name) AS ns", kNo},
    // Counts carried from the degrees alone over a hop without a type, never over a ranged hop;
    // a TopN on counts over a ranged hop's targets, and over groups that collect.
    {"MATCH (a:Person)-->(b:Person) RETURN b.code AS b, count(a.code) AS n", kYes},
    {"MATCH (a:Person)-[*1..2]->(c:City) RETURN c.name AS c, count(a.code) AS n", kYes},
    {"MATCH (a:Person)-[*1..2]->(c:City) RETURN c AS c, count(a.code) AS n ORDER BY n DESC LIMIT 1", kYes},
    {"MATCH (a:Person)-->(b:Person) RETURN b AS b, count(*) AS n ORDER BY n DESC LIMIT 2", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.code AS b, count(*) AS n, collect(a.code) AS cs ORDER BY n DESC LIMIT 2", kYes},
    // Left to the usual execution: floats, NaN and null in sums and extremes, DISTINCT,
    // keys over two nodes, errors in keys and arguments.
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code AS a, sum(b.age) AS s, min(b.age) AS lo, max(b.age) AS hi", kEither},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code AS a, sum(b.k + 0.5) AS s", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN min(b.k + 0.5) AS lo, max(toString(b.k)) AS hi", kYes},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN max(CASE WHEN b.k > 1 THEN b.code ELSE b.k END) AS hi", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*) AS n, avg(c.age) AS m", kEither},

    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code AS a, count(DISTINCT b.name) AS n", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code AS a, b.name AS b, count(*) AS n", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.age AS age, count(*) AS n", kEither},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code AS a, sum(b.name) AS s", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code - 1 AS a, count(*) AS n", kNo},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.code AS a, min(b.k - b.name) AS n", kNo},
};

const plan::Aggregate* find_aggregate(const plan::LogicalPlan& p) {
  if (const auto* agg = std::get_if<plan::Aggregate>(&p.node_)) return agg;
  for (const plan::LogicalPlan* child : plan::plan_children(p))
    if (const plan::Aggregate* found = find_aggregate(*child)) return found;
  return nullptr;
}

std::vector<std::string> row_sequence(const exec::ExecResult<std::vector<core::Row>>& rows) {
  if (!rows) return {"error: " + rows.error().display()};
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    std::string text;
    for (const auto& [name, value] : row) text += name + "=" + value.debug() + " ";
    out.push_back(std::move(text));
  }
  return out;
}

class PathAggregateTest : public ::testing::TestWithParam<Placement> {};

TEST_P(PathAggregateTest, AggregatesOverFactorsGiveTheUsualRows) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    QueryWorld world;
    build_graph(world, seed, GetParam());
    // Self-loops, so relationship uniqueness takes paths out.
    world.stage_edge("KNOWS", 1, 1, {});
    world.stage_edge("KNOWS", 2, 2, {});
    // A type whose only edge is gone: hops that list it or walk every type meet no edge of it.
    world.stage_edge("GONE", 1, 100, {});
    world.commit();
    ASSERT_TRUE(world.session().stage_edge_tombstone("GONE", QueryWorld::node_id(1), QueryWorld::node_id(100)).has_value());
    world.commit();
    if (HasFatalFailure()) return;
    const auto catalogue = plan::build_statistics_catalogue(world.manifest());
    const read::Snapshot snapshot = world.snapshot();
    // The same view with a cache set: edge lists and property columns are kept between queries.
    read::Snapshot cached = world.snapshot();
    cached.set_caches(read::CacheSet::build(64 << 20, 64 << 20));
    const core::RuntimeMap params;
    for (const Case& c : kCases) {
      auto statement = cypher::parse_query(c.query);
      ASSERT_TRUE(statement.has_value()) << c.query;
      auto lowered = plan::lower_to_logical_plan(*statement);
      ASSERT_TRUE(lowered.has_value()) << c.query;
      const plan::LogicalPlan optimized =
          plan::optimize_plan(plan::clone_plan(*lowered), catalogue, plan::OptimizerSwitches{.factorize = true});
      const std::string where = "seed " + std::to_string(seed) + ": " + c.query + "\n" + plan::dump_plan(optimized);

      const plan::Aggregate* agg = find_aggregate(optimized);
      ASSERT_NE(agg, nullptr) << where;
      const std::set<std::string> referenced;
      const exec::ExecutionContext cx{snapshot, params, nullptr, referenced, nullptr};
      auto direct = exec::aggregate_over_factors(*agg, cx);
      ASSERT_TRUE(direct.has_value()) << where << direct.error().display();
      if (c.factored == kYes) { EXPECT_TRUE(direct->has_value()) << where; }
      if (c.factored == kNo) { EXPECT_FALSE(direct->has_value()) << where; }
      const exec::ExecutionContext cached_cx{cached, params, nullptr, referenced, nullptr};
      for (int run = 0; run < 2; ++run) {
        auto again = exec::aggregate_over_factors(*agg, cached_cx);
        ASSERT_TRUE(again.has_value()) << where << again.error().display();
        ASSERT_EQ(again->has_value(), direct->has_value()) << where;
        if (direct->has_value()) { EXPECT_EQ(row_sequence(**again), row_sequence(**direct)) << where; }
      }

      const auto rows = row_sequence(exec::walker::box_execute(optimized, snapshot, params));
      const auto factorised = row_sequence(exec::execute_factorized_rows(optimized, snapshot, params));
      std::vector<std::string> usual;
      {
        exec::ScopedRowCap cap(std::numeric_limits<std::uint64_t>::max());
        usual = row_sequence(exec::walker::box_execute(optimized, snapshot, params));
      }
      EXPECT_EQ(rows, usual) << where;
      EXPECT_EQ(factorised, usual) << where;
    }
  }
}

// The chain inputs are cached piece by piece within the budget: a two-hop count needs the ends
// with their degrees and the label's ids (with their few bytes of positions among the ends), not
// the edge list, so a budget that holds those serves the next count from the cache; no budget is
// ever overrun, and the answers stay the usual ones.
TEST_P(PathAggregateTest, CachedPiecesStayWithinTheBudget) {
  QueryWorld world;
  build_graph(world, 3, GetParam());
  if (HasFatalFailure()) return;
  const auto catalogue = plan::build_statistics_catalogue(world.manifest());
  const core::RuntimeMap params;
  const std::set<std::string> referenced;
  auto aggregate_of = [&](const char* query) {
    auto statement = cypher::parse_query(query);
    auto lowered = plan::lower_to_logical_plan(*statement);
    return plan::optimize_plan(plan::clone_plan(*lowered), catalogue, plan::OptimizerSwitches{.factorize = true});
  };
  const plan::LogicalPlan count = aggregate_of("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*) AS n");
  const plan::LogicalPlan walk =
      aggregate_of("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.k > 0 RETURN b.code AS b, count(*) AS n");
  std::vector<std::string> usual_count, usual_walk;
  {
    const read::Snapshot plain = world.snapshot();
    exec::ScopedRowCap cap(std::numeric_limits<std::uint64_t>::max());
    usual_count = row_sequence(exec::walker::box_execute(count, plain, params));
    usual_walk = row_sequence(exec::walker::box_execute(walk, plain, params));
  }
  // The pieces' sizes, read under a budget that holds everything.
  read::Snapshot roomy = world.snapshot();
  roomy.set_caches(read::CacheSet::build(64 << 20, 64 << 20));
  auto ends = exec::type_ends(roomy, "KNOWS");
  ASSERT_TRUE(ends.has_value());
  auto list = exec::type_edge_list(roomy, "KNOWS", **ends);
  ASSERT_TRUE(list.has_value());
  auto ids = exec::label_columns(roomy, "Person", {});
  ASSERT_TRUE(ids.has_value());
  // Each entry is weighed with its key too; the label's positions fit in what is left over.
  const std::uint64_t needed = (*ends)->bytes() + (*ids)->bytes() + 2048;
  ASSERT_GT((*list)->bytes(), 0u);

  for (const std::uint64_t budget : {needed, needed / 4, std::uint64_t{1}}) {
    read::Snapshot snapshot = world.snapshot();
    snapshot.set_caches(read::CacheSet::build(budget, 64 << 20));
    const read::DerivedCache& derived = snapshot.caches()->derived();
    // The first runs may still trade the pieces against the label scan's own entries (least
    // recently used first); by the third only the pieces are read.
    for (int run = 0; run < 3; ++run) {
      const std::uint64_t misses = derived.misses();
      EXPECT_EQ(row_sequence(exec::walker::box_execute(count, snapshot, params)), usual_count) << budget;
      if (run == 2 && budget == needed) { EXPECT_EQ(derived.misses(), misses) << "the count reads its pieces from the cache"; }
      EXPECT_LE(derived.usage(), budget);
    }
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(row_sequence(exec::execute_factorized_rows(walk, snapshot, params)), usual_walk) << budget;
      EXPECT_LE(derived.usage(), budget);
    }
  }
}

// Groups of a few nodes are named by id: through the ids of the space where they are kept, else
// through the label's positions and ids. Both give the usual rows, under budgets that keep the
// walked pieces and not the ids, or nothing at all.
TEST_P(PathAggregateTest, FewGroupsAreNamedWhateverIdsAreKept) {
  QueryWorld world;
  build_graph(world, 3, GetParam());
  if (HasFatalFailure()) return;
  const auto catalogue = plan::build_statistics_catalogue(world.manifest());
  const core::RuntimeMap params;
  const char* const queries[] = {
      "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b AS b, count(a) AS n ORDER BY n DESC LIMIT 2",
      "MATCH (a:Person)-[:LIVES_IN]->(c:City), (a)-[:KNOWS]->(b:Person) RETURN c AS c, count(*) AS n ORDER BY n DESC LIMIT 1",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS c, count(*) AS n ORDER BY n LIMIT 2",
  };
  for (const char* query : queries) {
    auto statement = cypher::parse_query(query);
    auto lowered = plan::lower_to_logical_plan(*statement);
    const plan::LogicalPlan plan =
        plan::optimize_plan(plan::clone_plan(*lowered), catalogue, plan::OptimizerSwitches{.factorize = true});
    std::vector<std::string> usual;
    {
      const read::Snapshot plain = world.snapshot();
      exec::ScopedRowCap cap(std::numeric_limits<std::uint64_t>::max());
      usual = row_sequence(exec::walker::box_execute(plan, plain, params));
    }
    for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{4096}, std::uint64_t{64} << 20}) {
      read::Snapshot snapshot = world.snapshot();
      snapshot.set_caches(read::CacheSet::build(budget, 64 << 20));
      for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(row_sequence(exec::walker::box_execute(plan, snapshot, params)), usual) << query << " " << budget;
        EXPECT_EQ(row_sequence(exec::execute_factorized_rows(plan, snapshot, params)), usual) << query << " " << budget;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, PathAggregateTest,
                         ::testing::Values(Placement::kMemtable, Placement::kFlushed, Placement::kMixed));

}  // namespace
}  // namespace korvel::query::testing
