// The factorised executor over a real session: the row executor's rows, in its order, for
// expansions of every kind and for the hash joins; its refusals; and the few places where it
// differs from the row executor by design.
#include <gtest/gtest.h>

#include <chrono>

#include "korvel/exec/factorised/factorised_executor.h"
#include "korvel/exec/query_limits.h"
#include "walker_fixture.h"

namespace korvel::exec {
namespace {

using core::PropertyValue;
using testing::expr_of;
using testing::person_id;
using testing::rows_text;

plan::LogicalPlan lowered(const std::string& query) {
  auto statement = cypher::parse_query(query);
  EXPECT_TRUE(statement.has_value()) << query;
  if (!statement) return plan::LogicalPlan(plan::Empty{});
  auto plan = plan::lower_to_logical_plan(*statement);
  EXPECT_TRUE(plan.has_value()) << query;
  if (!plan) return plan::LogicalPlan(plan::Empty{});
  return std::move(*plan);
}

plan::LogicalPlan unwind(const char* alias, const char* list) {
  return plan::LogicalPlan(plan::Unwind{alias, expr_of(list), plan::LogicalPlan(plan::Empty{})});
}

plan::LogicalPlan project(plan::LogicalPlan input, std::vector<plan::ProjectItem> items) {
  plan::Project op{std::move(items), std::move(input)};
  op.projected_only_ = true;
  return plan::LogicalPlan(std::move(op));
}

// ann -KNOWS-> bob -KNOWS-> cid -KNOWS-> ann, ann -LIKES-> bob, dee -KNOWS-> dee, and eve, a Robot
// without edges; half of it flushed, so expansions meet memtable and table edges alike.
class FactorisedExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto named = [](const char* name) { return core::PropertyMap{{"name", PropertyValue::str(name)}}; };
    world_.person(1, named("ann"));
    world_.person(2, named("bob"));
    world_.person(3, named("cid"));
    edge("KNOWS", 1, 2, {{"since", PropertyValue::i64(2020)}});
    edge("LIKES", 1, 2);
    world_.commit();
    world_.flush();
    world_.person(4, named("dee"));
    world_.upsert(person_id(5), "Robot", named("eve"));
    edge("KNOWS", 2, 3);
    edge("KNOWS", 3, 1);
    edge("KNOWS", 4, 4);
    world_.commit();
  }

  void edge(const char* type, std::uint8_t src, std::uint8_t dst, core::PropertyMap props = {}) {
    core::EdgeWriteRecord record;
    record.properties_ = std::move(props);
    ASSERT_TRUE(world_.session().stage_edge_upsert(type, person_id(src), person_id(dst), record).has_value());
  }

  std::string factorised(const plan::LogicalPlan& plan, const Params& params = {}) {
    auto snap = world_.snapshot();
    return rows_text(execute_factorized_rows(plan, *snap, params));
  }
  std::string rows(const plan::LogicalPlan& plan, const Params& params = {}) { return world_.run_plan(plan, params); }

  testing::WalkerWorld world_;
};

TEST_F(FactorisedExecutorTest, ExpansionsGiveTheRowExecutorsRowsInItsOrder) {
  const char* queries[] = {
      "MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, r, b",
      "MATCH (a:Person)<-[:KNOWS|LIKES]-(b) RETURN a, b",
      "MATCH (a)-[r]-(b) RETURN a, r, b",
      "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c:Person) RETURN a, b, c",
      "MATCH (a {name: 'ann'})-[r:KNOWS*0..1]->(b) RETURN b, r",
      "MATCH (a {name: 'ann'})-[:KNOWS*1..5]->(b) RETURN b",
      "MATCH (a)-[:KNOWS*2]-(b:Person) RETURN a, b",
      "MATCH (a {name: 'dee'})-[:KNOWS*]->(b) RETURN b",
      "MATCH (a {name: 'dee'})-[:KNOWS*70..]->(b) RETURN b",
      "MATCH (a {name: 'ann'}), (b {name: 'cid'}) MATCH (a)<-[:KNOWS]-(b) RETURN a, b",
      "MATCH (a {name: 'dee'})-[:KNOWS]->(a) RETURN a",
      "MATCH (a)-[:KNOWS*0..2]->(a) RETURN a",
      "MATCH (a {name: 'ann'}), (b {name: 'cid'}) OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN b, r",
      "MATCH (a) OPTIONAL MATCH (a)-[r:KNOWS]->(b:Robot) RETURN a, r, b",
      "MATCH (a {name: 'eve'}) OPTIONAL MATCH (a)-[:KNOWS]->(b) MATCH (b)-[:KNOWS]->(c) RETURN c",
      "MATCH (a {name: 'eve'}) OPTIONAL MATCH (a)-[:KNOWS]->(b) OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN c",
      "MATCH (a {name: 'eve'}) OPTIONAL MATCH (a)-[:KNOWS]->(b) MATCH (x {name: 'ann'}) MATCH (x)-[:KNOWS]->(b) "
      "RETURN x",
      // Named paths and shortest paths take the row form.
      "MATCH p = (a {name: 'ann'})-[*0..2]->(b) RETURN p",
      "MATCH (a {name: 'ann'}), (b {name: 'cid'}) MATCH p = allShortestPaths((a)-[*2..5]-(b)) RETURN p",
      // Errors: the row executor's texts.
      "MATCH (a {name: 'ann'}) WITH a, 1 AS b MATCH (a)-[:KNOWS]->(b) RETURN b",
      "UNWIND [1] AS a MATCH (a)-[:KNOWS]->(b) RETURN b",
      // Other operators over expanded rows.
      "MATCH (a)-[:KNOWS]->(b) WHERE b.name <> 'bob' RETURN a.name AS a ORDER BY a DESC SKIP 1 LIMIT 1",
      "MATCH (a)-[:KNOWS*1..3]->(b) RETURN a.name AS a, count(*) AS n, collect(b.name) AS bs",
      "MATCH (a)-[:KNOWS]->(b) WHERE EXISTS { MATCH (b)-[:LIKES]->() } RETURN a",
      "MATCH (a)-[:KNOWS]->(b) RETURN DISTINCT b.name AS b UNION MATCH (a)-[:LIKES]->(b) RETURN b.name AS b",
      "MATCH (a)-[:KNOWS]->(b) UNWIND [1, 2] AS i RETURN a.name AS a, i LIMIT 3",
  };
  for (const char* query : queries) {
    const plan::LogicalPlan plan = lowered(query);
    const std::string expected = rows(plan);
    EXPECT_EQ(factorised(plan), expected) << query;
  }
  // A variable-length range from parameters, and its errors.
  const plan::LogicalPlan plan = lowered("MATCH (a {name: 'ann'})-[:KNOWS*$lo..$hi]->(b) RETURN b");
  for (const Params& params : {Params{{"lo", core::RuntimeValue::integer(2)}, {"hi", core::RuntimeValue::integer(3)}},
                               Params{{"lo", core::RuntimeValue::integer(-1)}, {"hi", core::RuntimeValue::integer(2)}},
                               Params{{"lo", core::RuntimeValue::integer(1)}}}) {
    EXPECT_EQ(factorised(plan, params), rows(plan, params));
  }
}

// A path of two hops is two nodes below the input row, each holding only its hop's bindings.
TEST_F(FactorisedExecutorTest, HopsAreStoredOncePerPrefix) {
  const plan::LogicalPlan plan = lowered("MATCH (a {name: 'ann'})-[r:KNOWS]->(b)-[s:KNOWS]->(c) RETURN a, r, b, s, c");
  auto snap = world_.snapshot();
  std::set<std::string> referenced;
  plan::collect_referenced_variables(plan, referenced);
  // Below the projection: the expansions.
  auto batch = execute_factorized(*plan.as<plan::Project>().input_, *snap, {}, nullptr, referenced);
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  ASSERT_EQ(batch->selection_.size(), 1u);
  auto names = [&](std::uint32_t node) {
    std::string out;
    for (const FactorColumn& c : batch->nodes_[node].columns_) out += *c.name_ + " ";
    return out;
  };
  const std::uint32_t last = batch->selection_[0];
  const std::uint32_t middle = *batch->nodes_[last].parent_;
  EXPECT_EQ(names(last), "s c ");
  EXPECT_EQ(names(middle), "r b ");
  const core::Row row = factor_row_to_map(batch->nodes_, last);
  EXPECT_EQ(testing::cell_text(row.at("c")), "(String(\"cid\"))");
  EXPECT_EQ(row.at("s").rel_if()->src_, person_id(2));
}

TEST_F(FactorisedExecutorTest, HashJoinsGiveTheRowExecutorsRows) {
  const char* build = "[{k: 1, n: 'i'}, {k: null, n: 'z'}, {k: 1.0, n: 'f'}, {k: 2, n: 'two'}]";
  const char* probe = "[{k: 1.0, n: 'p1'}, {k: null, n: 'p2'}, {k: 2, n: 'p3'}, {k: 1, n: 'p5'}]";
  for (const char* residual : {"", "a.n = 'f'", "null"}) {
    plan::HashJoin op{{{expr_of("a.k"), expr_of("b.k")}}, std::nullopt, unwind("a", build), unwind("b", probe)};
    if (*residual) op.residual_ = expr_of(residual);
    const plan::LogicalPlan plan =
        project(plan::LogicalPlan(std::move(op)), {{"a", expr_of("a.n")}, {"b", expr_of("b.n")}});
    EXPECT_EQ(factorised(plan), rows(plan)) << residual;
  }
  for (bool anti : {false, true}) {
    for (const char* residual : {"", "b.n = 'p3'"}) {
      plan::HashSemiJoin op{{{expr_of("a.k"), expr_of("b.k")}}, std::nullopt, unwind("a", build), unwind("b", probe)};
      op.anti_ = anti;
      if (*residual) op.residual_ = expr_of(residual);
      const plan::LogicalPlan plan = project(plan::LogicalPlan(std::move(op)), {{"a", expr_of("a.n")}});
      EXPECT_EQ(factorised(plan), rows(plan)) << anti << residual;
    }
  }
  // The probe side's value wins on a clash, in both executors.
  plan::HashJoin clash{{{expr_of("x.k"), expr_of("x.k")}}, std::nullopt, unwind("x", "[{k: 1, n: 'build'}]"),
                       unwind("x", "[{k: 1.0, n: 'probe'}]")};
  EXPECT_EQ(factorised(project(plan::LogicalPlan(std::move(clash)), {{"n", expr_of("x.n")}})), "n=String(\"probe\")");
}

TEST_F(FactorisedExecutorTest, RowCapPoints) {
  ScopedRowCap cap(2);
  // The build side of a hash join counts, even when the join itself would give fewer rows.
  plan::HashJoin join{{{expr_of("a"), expr_of("b")}}, std::nullopt, unwind("a", "[1, 2, 3]"), unwind("b", "[9]")};
  EXPECT_EQ(factorised(plan::LogicalPlan(std::move(join))), "error: query exceeded the configured row cap of 2");
  // So does the inner side of a semi join, checked before its outer side runs: the outer side's
  // own failure is never reached. Under a wider cap, of two failing sides the inner one is reported.
  for (bool anti : {false, true}) {
    plan::HashSemiJoin semi{{{expr_of("a.k"), expr_of("b.k")}}, std::nullopt, unwind("a", "5"),
                            plan::LogicalPlan(plan::NodeScan{"b", {}, std::nullopt, std::nullopt})};
    semi.anti_ = anti;
    EXPECT_EQ(factorised(plan::LogicalPlan(std::move(semi))), "error: query exceeded the configured row cap of 2");
    plan::HashSemiJoin both{{{expr_of("a.k"), expr_of("b.k")}}, std::nullopt, unwind("a", "5"), unwind("b", "'x'")};
    both.anti_ = anti;
    ScopedRowCap wide(100);
    EXPECT_EQ(factorised(plan::LogicalPlan(std::move(both))), "error: runtime: UNWIND requires a list; got STRING");
  }
  // Expand checks before each input row; UNWIND on its output; the pipeline on the final rows.
  EXPECT_EQ(factorised(lowered("MATCH (a:Person)-[:KNOWS]-(b) RETURN b.name AS b")),
            "error: query exceeded the configured row cap of 2");
  EXPECT_EQ(factorised(lowered("UNWIND [1, 2, 3] AS x RETURN count(*) AS n")),
            "error: query exceeded the configured row cap of 2");
  // An intermediate result above the cap that none of those points sees passes here, not there.
  const plan::LogicalPlan scanned = lowered("MATCH (a) RETURN count(*) AS n");
  EXPECT_EQ(factorised(scanned), "n=Integer(5)");
  EXPECT_EQ(rows(scanned), "error: query exceeded the configured row cap of 2");
}

TEST_F(FactorisedExecutorTest, LimitWithoutOrderStopsExpandingOnceItHasItsRows) {
  // Expanded in full, these exceed a row cap of 2; with the limit only the first person is expanded.
  for (const char* query : {"MATCH (a:Person)-[:KNOWS]-(b) RETURN b.name AS b LIMIT 1",
                            "MATCH (a:Person)-[:KNOWS*0..1]->(b) RETURN b.name AS b LIMIT 1"}) {
    const std::string expected = rows(lowered(query));
    ScopedRowCap cap(2);
    EXPECT_EQ(factorised(lowered(query)), expected) << query;
  }
}

TEST_F(FactorisedExecutorTest, DifferencesFromTheRowExecutor) {
  // CrossProduct keeps the left side's value of a shared name.
  const plan::LogicalPlan product =
      project(plan::LogicalPlan(plan::CrossProduct{unwind("x", "['left']"), unwind("x", "['right']")}),
              {{"x", expr_of("x")}});
  EXPECT_EQ(factorised(product), "x=String(\"left\")");
  EXPECT_EQ(rows(product), "x=String(\"right\")");
  // A source bound nowhere on the row's path.
  plan::Expand expand;
  expand.source_ = "nowhere";
  expand.target_ = "b";
  expand.input_ = plan::LogicalPlan(plan::Empty{});
  EXPECT_EQ(factorised(plan::LogicalPlan(std::move(expand))),
            "error: runtime: Expand source `nowhere` is not bound in the input row");
}

TEST_F(FactorisedExecutorTest, LimitZeroEvaluatesNoSortKey) {
  // As in the row executor; with a SKIP there are rows to rank, and every key is evaluated.
  const plan::LogicalPlan limit0 = lowered("UNWIND [1, 0] AS x RETURN x ORDER BY 1 / x LIMIT 0");
  EXPECT_EQ(factorised(limit0), "");
  EXPECT_EQ(rows(limit0), "");
  const plan::LogicalPlan skip1 = lowered("UNWIND [1, 0] AS x RETURN x ORDER BY 1 / x SKIP 1 LIMIT 0");
  EXPECT_EQ(factorised(skip1), "error: EvalError: integer division by zero at [37..42)");
  EXPECT_EQ(rows(skip1), factorised(skip1));
}

TEST_F(FactorisedExecutorTest, TopNOrdersStablyAndPages) {
  const char* queries[] = {
      "UNWIND [3, 1, 4, 1, 5] AS x RETURN x ORDER BY x SKIP 1 LIMIT 2",
      "UNWIND [[2, 'a'], [1, 'b'], [2, 'c'], [1, 'd']] AS p RETURN p[1] AS s ORDER BY p[0] DESC LIMIT 3",
      "UNWIND [[2, 'a'], [1, 'b'], [2, 'c'], [1, 'd']] AS p RETURN p[1] AS s ORDER BY p[0]",
      "UNWIND [1, 2, 3] AS x RETURN x SKIP 5",
      "UNWIND [1, 2, 3] AS x RETURN x SKIP 1 LIMIT 1",
      "UNWIND [null, 2, 0.0 / 0.0, 'a', 1] AS x RETURN x ORDER BY x LIMIT 4",
  };
  for (const char* query : queries) {
    const plan::LogicalPlan plan = lowered(query);
    EXPECT_EQ(factorised(plan), rows(plan)) << query;
  }
}

TEST_F(FactorisedExecutorTest, Refusals) {
  EXPECT_EQ(factorised(plan::LogicalPlan(plan::Create{{}, plan::LogicalPlan(plan::Empty{})})),
            "error: runtime: write operators require execute_write(plan, &mut WriterSession, params)");
  plan::MultiwayJoin join;
  EXPECT_EQ(factorised(plan::clone_plan(plan::LogicalPlan(plan::MultiwayJoin(join)))),
            "error: runtime: MultiwayJoin v0 requires factorize_required=true");
  // Under a correlated subplan it is refused by the row executor, which runs subplans.
  join.factorize_required_ = true;
  plan::SemiApply semi{unwind("x", "[1]"), plan::LogicalPlan(plan::MultiwayJoin(join))};
  EXPECT_EQ(factorised(plan::LogicalPlan(std::move(semi))),
            "error: runtime: MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip "
            "subtrees referenced from Argument");
  // A deadline already passed stops the query before anything runs.
  read::ScopedReadDeadline deadline(read::ReadClock::now() - std::chrono::seconds(1));
  EXPECT_EQ(factorised(lowered("MATCH (a) RETURN a")), "error: query exceeded the configured timeout");
  EXPECT_EQ(factorised(plan::LogicalPlan(plan::Empty{})), "error: query exceeded the configured timeout");
}

TEST_F(FactorisedExecutorTest, LeavesAndLookups) {
  // Empty is one row without bindings; a label without nodes gives none.
  EXPECT_EQ(factorised(plan::LogicalPlan(plan::Empty{})), "");
  auto snap = world_.snapshot();
  auto unit = execute_factorized_rows(plan::LogicalPlan(plan::Empty{}), *snap, {});
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->size(), 1u);
  const char* queries[] = {
      "MATCH (a:Nothing) RETURN a",
      "MATCH (a) WHERE id(a) = $id RETURN a.name AS name",
      "MATCH (a) WHERE id(a) = $missing RETURN a.name AS name",
      "UNWIND [1, null, 'x'] AS v MATCH (a:Person) WHERE a.name = 'ann' AND v = 1 RETURN a.name AS a, v",
  };
  const Params params{{"id", core::RuntimeValue::string(person_id(2).to_string())},
                      {"missing", core::RuntimeValue::string(person_id(99).to_string())}};
  for (const char* query : queries) {
    const plan::LogicalPlan plan = lowered(query);
    EXPECT_EQ(factorised(plan, params), rows(plan, params)) << query;
  }
}

}  // namespace
}  // namespace korvel::exec
