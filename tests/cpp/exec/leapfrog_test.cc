// The leapfrog multiway join: galloping seeks, the intersection, matches and their multiplicity
// over a real session (memtable and flushed), and the plan checks made before anything runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "korvel/exec/rows/leapfrog_iter.h"
#include "korvel/exec/rows/leapfrog_join.h"
#include "korvel/exec/query_limits.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/plan_dump.h"
#include "walker_fixture.h"

namespace korvel::exec {
namespace {

using core::NodeId;
using core::PropertyValue;
using plan::Direction;
using testing::person_id;

std::vector<NodeId> ids(std::initializer_list<int> ns) {
  std::vector<NodeId> out;
  for (int n : ns) out.push_back(person_id(static_cast<std::uint8_t>(n)));
  return out;
}

TEST(LeapfrogIterTest, GallopingSeek) {
  const std::vector<NodeId> keys = ids({1, 2, 3, 4, 5, 6, 7, 8, 9});
  struct Case {
    std::size_t from;
    int target;
    std::size_t pos;
  };
  const Case cases[] = {{0, 5, 4}, {0, 10, 9}, {0, 1, 0}, {3, 2, 3}, {0, 2, 1}, {7, 9, 8}, {9, 1, 9}, {2, 4, 3}};
  for (const Case& c : cases) {
    LeapfrogIter it{keys, c.from};
    it.seek(person_id(static_cast<std::uint8_t>(c.target)));
    EXPECT_EQ(it.pos, c.pos) << c.from << " to " << c.target;
  }
}

TEST(LeapfrogIterTest, KeyOrderIsTheByteOrder) {
  std::mt19937 rng(3);
  std::vector<NodeId> keys;
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 16> b{};
    // Few byte values, so that long equal prefixes and both halves get compared.
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xff : rng() % 2);
    keys.push_back(NodeId::from_bytes(b));
  }
  for (const NodeId& a : keys)
    for (const NodeId& b : keys) ASSERT_EQ(key_less(a, b), a < b) << a.debug() << " " << b.debug();
}

TEST(LeapfrogIterTest, IntersectionReportsEachCommonIdOnce) {
  struct Case {
    std::vector<std::vector<NodeId>> lists;
    std::vector<NodeId> common;
  };
  const Case cases[] = {
      {{ids({1, 3, 5, 7, 9}), ids({2, 3, 4, 5, 9}), ids({3, 5, 8, 9})}, ids({3, 5, 9})},
      {{ids({1, 2, 3})}, ids({1, 2, 3})},
      {{ids({1, 2}), ids({})}, ids({})},
      {{ids({1, 2}), ids({3, 4})}, ids({})},
      {{ids({9}), ids({1, 2, 3, 4, 5, 6, 7, 8, 9})}, ids({9})},
      {{}, ids({})},
  };
  for (const Case& c : cases) {
    std::vector<LeapfrogIter> iters;
    for (std::size_t i = 0; i < c.lists.size(); ++i) iters.push_back(LeapfrogIter{c.lists[i], 0, i});
    std::vector<NodeId> got;
    leapfrog_intersect(iters, [&](const NodeId& id, std::span<const LeapfrogIter> at) {
      for (const LeapfrogIter& it : at) EXPECT_EQ(c.lists[it.list][it.pos], id);
      got.push_back(id);
    });
    EXPECT_EQ(got, c.common);
  }
}

enum class Placement { kMemtable, kFlushed };

plan::MultiwayVar var(std::string name, std::optional<std::string> label = "Person") {
  return plan::MultiwayVar{std::move(name), {}, std::move(label), std::nullopt};
}
plan::MultiwayEdge edge(std::vector<std::string> types, std::uint64_t from, std::uint64_t to,
                        Direction d = Direction::kOutgoing) {
  return plan::MultiwayEdge{std::move(types), from, to, d};
}

// The directed T-triangle a->b->c->a over variables 0, 1, 2.
plan::MultiwayJoin triangle(std::vector<std::string> bc_types = {"T"}) {
  return plan::MultiwayJoin{{var("a"), var("b"), var("c")},
                            {edge({"T"}, 2, 0), edge(std::move(bc_types), 1, 2), edge({"T"}, 0, 1)},
                            {0, 1, 2},
                            true};
}

// ann -T-> bob -T-> cid -T-> ann, bob -U-> cid, dee -T-> dee, eve -T-> ann; fay a Robot.
class LeapfrogJoinTest : public ::testing::TestWithParam<Placement> {
 protected:
  void SetUp() override {
    const char* names[] = {"ann", "bob", "cid", "dee", "eve"};
    for (std::uint8_t i = 0; i < 5; ++i)
      world_.person(i + 1, {{"name", PropertyValue::str(names[i])}, {"n", PropertyValue::i64(i + 1)}});
    world_.upsert(person_id(6), "Robot", {{"name", PropertyValue::str("fay")}});
    for (auto [type, s, d] : {std::tuple{"T", 1, 2}, {"T", 2, 3}, {"T", 3, 1}, {"U", 2, 3}, {"T", 4, 4}, {"T", 5, 1}}) {
      ASSERT_TRUE(world_.session()
                      .stage_edge_upsert(type, person_id(static_cast<std::uint8_t>(s)),
                                         person_id(static_cast<std::uint8_t>(d)), core::EdgeWriteRecord{})
                      .has_value());
    }
    world_.commit();
    if (GetParam() == Placement::kFlushed) world_.flush();
  }

  // Each row as the names of its variables in `vars` order, rows joined by " | ".
  std::string run(const plan::MultiwayJoin& join) {
    auto snap = world_.snapshot();
    auto rows = multiway_join_rows(join, *snap);
    if (!rows) return "error: " + rows.error().display();
    std::string out;
    for (const core::Row& row : *rows) {
      if (!out.empty()) out += " | ";
      for (std::size_t v = 0; v < join.vars_.size(); ++v) {
        const core::NodeValue* node = row.at(join.vars_[v].name_).node_if();
        out += (v ? "," : "") + (node ? *node->properties_.at("name").get_if<std::string>() : "?");
      }
    }
    return out;
  }

  testing::WalkerWorld world_;
};

TEST_P(LeapfrogJoinTest, TriangleGivesEveryRotationAndTheSelfLoop) {
  // dee's self-loop closes the pattern with every variable on dee.
  EXPECT_EQ(run(triangle()), "ann,bob,cid | bob,cid,ann | cid,ann,bob | dee,dee,dee");
  // Another binding order gives the same matches, in scan order of the variable bound first (c).
  plan::MultiwayJoin reordered = triangle();
  reordered.ordering_ = {2, 0, 1};
  EXPECT_EQ(run(reordered), "bob,cid,ann | cid,ann,bob | ann,bob,cid | dee,dee,dee");
  // The same triangle written against the stored direction.
  plan::MultiwayJoin left = triangle();
  left.edges_[0] = edge({"T"}, 0, 2, Direction::kIncoming);
  EXPECT_EQ(run(left), run(triangle()));
}

TEST_P(LeapfrogJoinTest, EveryStoredEdgeBehindARelationshipRepeatsTheMatch) {
  // bob -> cid is both a T and a U edge: the match through it appears twice; the partner lists of
  // the two types merge into one candidate.
  EXPECT_EQ(run(triangle({"T", "U"})), "ann,bob,cid | ann,bob,cid | bob,cid,ann | cid,ann,bob | dee,dee,dee");
  EXPECT_EQ(run(triangle({"U"})), "ann,bob,cid");
  EXPECT_EQ(run(triangle({"V"})), "");
}

TEST_P(LeapfrogJoinTest, DistinctPairsNeverShareAStoredEdge) {
  // Around dee's self-loop all three relationships would bind its one edge.
  plan::MultiwayJoin join = triangle();
  join.distinct_edges_ = {{0, 1}, {0, 2}, {1, 2}};
  EXPECT_EQ(run(join), "ann,bob,cid | bob,cid,ann | cid,ann,bob");
  join = triangle({"T", "U"});
  join.distinct_edges_ = {{0, 1}, {0, 2}, {1, 2}};
  EXPECT_EQ(run(join), "ann,bob,cid | ann,bob,cid | bob,cid,ann | cid,ann,bob");
  // Two relationships b -> c: on bob -> cid, T and U can each take one, in two ways; where only T
  // joins the pair none remains. Without the pair every choice counts.
  const plan::MultiwayJoin pair{{var("b"), var("c")},
                                {edge({"T", "U"}, 0, 1), edge({"T", "U"}, 0, 1)},
                                {0, 1},
                                true,
                                {{0, 1}}};
  EXPECT_EQ(run(pair), "bob,cid | bob,cid");
  plan::MultiwayJoin free = pair;
  free.distinct_edges_.clear();
  EXPECT_EQ(run(free), "ann,bob | bob,cid | bob,cid | bob,cid | bob,cid | cid,ann | dee,dee | eve,ann");
  // Only T joins dee to itself: two relationships that must differ cannot both have it.
  const plan::MultiwayJoin loops{{var("a")}, {edge({"T"}, 0, 0), edge({"T", "U"}, 0, 0)}, {0}, true, {{0, 1}}};
  EXPECT_EQ(run(loops), "");
}

TEST_P(LeapfrogJoinTest, SelfLoopsPredicatesAndLabels) {
  const plan::MultiwayJoin loop{{var("a")}, {edge({"T"}, 0, 0)}, {0}, true};
  EXPECT_EQ(run(loop), "dee");
  // Two parallel relationships: a -T-> b -T-> a; only dee answers.
  const plan::MultiwayJoin pair{{var("a"), var("b")}, {edge({"T"}, 1, 0), edge({"T"}, 0, 1)}, {0, 1}, true};
  EXPECT_EQ(run(pair), "dee,dee");
  // A predicate on a later variable is tested on the node it reads; one on the first in the scan.
  plan::MultiwayJoin filtered = triangle();
  filtered.vars_[1].predicates_ = {plan::PropertyPredicate{plan::PredicateKind::kGe, "n", core::StatScalar::int64(3), {}}};
  EXPECT_EQ(run(filtered), "bob,cid,ann | dee,dee,dee");
  filtered.vars_[0].predicates_ = {plan::PropertyPredicate{plan::PredicateKind::kLt, "n", core::StatScalar::int64(4), {}}};
  EXPECT_EQ(run(filtered), "bob,cid,ann");
  // A later variable's label is checked on its node; a first label without nodes gives no rows.
  plan::MultiwayJoin robots = triangle();
  robots.vars_[2].label_ = "Robot";
  EXPECT_EQ(run(robots), "");
  robots.vars_[0].label_ = "Nobody";
  EXPECT_EQ(run(robots), "");
  // Without a label a later variable is read by id alone.
  plan::MultiwayJoin unlabelled = triangle();
  unlabelled.vars_[1].label_.reset();
  EXPECT_EQ(run(unlabelled), run(triangle()));
}

TEST_P(LeapfrogJoinTest, NoVariablesGiveOneEmptyRowAndTheRowCapHolds) {
  auto snap = world_.snapshot();
  auto rows = multiway_join_rows(plan::MultiwayJoin{}, *snap);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().empty());
  ScopedRowCap cap(4);
  EXPECT_EQ(run(triangle({"T", "U"})), "error: query exceeded the configured row cap of 4");
}

// Random graphs with reciprocal edges and self-loops: the optimizer rewrites each query into a
// MultiwayJoin, and its rows are the rows of the Expand plan, as multisets.
TEST_P(LeapfrogJoinTest, RewrittenQueriesMatchTheExpandPlans) {
  testing::WalkerWorld world;
  std::mt19937 rng(GetParam() == Placement::kMemtable ? 11 : 12);
  const int n = 9;
  for (int i = 1; i <= n; ++i)
    world.person(static_cast<std::uint8_t>(i), {{"name", PropertyValue::str(std::to_string(i))}});
  for (int k = 0; k < 60; ++k) {
    const auto a = static_cast<std::uint8_t>(1 + rng() % n);
    const auto b = static_cast<std::uint8_t>(1 + rng() % n);
    ASSERT_TRUE(world.session().stage_edge_upsert(std::string(1, "RRST"[rng() % 4]), person_id(a), person_id(b), {}).has_value());
  }
  world.commit();
  if (GetParam() == Placement::kFlushed) world.flush();
  const char* queries[] = {
      "MATCH (a:Person)-[:R]->(b:Person) MATCH (b)-[:R]->(c:Person) MATCH (c)-[:R]->(a) RETURN a, b, c",
      "MATCH (a:Person)-[:R]->(b:Person)-[:S]->(c:Person)<-[:T]-(a) RETURN a, b, c",
      "MATCH (a:Person)-[:R]->(b:Person) MATCH (b)-[:R|S]->(c:Person) MATCH (c)-[:R]->(d:Person) "
      "MATCH (d)-[:R|S]->(a) RETURN a, b, c, d",
      // One clause: relationship uniqueness travels into the join.
      "MATCH (a:Person)-[:R]->(b:Person)-[:R]->(c:Person)-[:R]->(a) RETURN a, b, c",
      "MATCH (a:Person)-[:R]->(b:Person)-[:R]->(c:Person)-[:R]->(d:Person)-[:R]->(a) RETURN a, b, c, d",
      "MATCH (a:Person)-[:R]->(b:Person)-[:R|S]->(c:Person)<-[:R]-(d:Person)-[:S]->(a) RETURN a, b, c, d",
  };
  for (const char* q : queries) {
    auto statement = cypher::parse_query(q);
    ASSERT_TRUE(statement.has_value()) << q;
    auto lowered = plan::lower_to_logical_plan(*statement);
    ASSERT_TRUE(lowered.has_value()) << q;
    auto multiway = plan::optimize_plan(plan::clone_plan(*lowered), plan::StatisticsCatalogue{}, {.factorize = true});
    auto expand = plan::optimize_plan(std::move(*lowered), plan::StatisticsCatalogue{}, {.general_only = true});
    ASSERT_NE(plan::dump_plan(multiway).find("MultiwayJoin"), std::string::npos) << q;
    auto rows = [&](const plan::LogicalPlan& p) {
      auto snap = world.snapshot();
      auto out = walker::box_execute(p, *snap, {});
      EXPECT_TRUE(out.has_value()) << q;
      std::vector<std::string> texts;
      if (out)
        for (const core::Row& row : *out) texts.push_back(testing::rows_text(walker::Rows{row}));
      std::ranges::sort(texts);
      return texts;
    };
    const auto expected = rows(expand);
    EXPECT_FALSE(expected.empty()) << q;
    EXPECT_EQ(rows(multiway), expected) << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, LeapfrogJoinTest, ::testing::Values(Placement::kMemtable, Placement::kFlushed));

TEST(LeapfrogPlanTest, BadPlansFailBeforeAnyRead) {
  struct Case {
    std::function<void(plan::MultiwayJoin&)> change;
    const char* error;
  };
  const Case cases[] = {
      {[](auto& j) { j.ordering_ = {0, 1}; }, "MultiwayJoin: ordering length 2 does not match vars length 3"},
      {[](auto& j) { j.ordering_ = {0, 1, 3}; }, "MultiwayJoin: ordering index 3 is out of range for 3 vars"},
      {[](auto& j) { j.ordering_ = {0, 1, 1}; }, "MultiwayJoin: ordering holds variable index 1 twice"},
      {[](auto& j) { j.edges_[1].to_idx_ = 7; },
       "MultiwayJoin: edge 1 refers to variable index 7, out of range for 3 vars"},
      {[](auto& j) { j.vars_[0].label_.reset(); }, "MultiwayJoin v0: outer variable `a` requires a label"},
      {[](auto& j) { j.edges_ = {edge({"T"}, 0, 1), edge({"T"}, 2, 2)}; },
       "MultiwayJoin: variable `c` at level 2 has no edge to a prior variable; planner emitted an unconnected "
       "ordering"},
      {[](auto& j) { j.edges_[2].direction_ = Direction::kBoth; },
       "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should canonicalise to "
       "Right or Left"},
      {[](auto& j) { j.edges_.push_back(edge({"T"}, 1, 1, Direction::kBoth)); },
       "MultiwayJoin v0: undirected edges not supported"},
      {[](auto& j) { j.distinct_edges_ = {{0, 3}}; },
       "MultiwayJoin: a distinct pair refers to edge index 3, out of range for 3 edges"},
  };
  for (const Case& c : cases) {
    plan::MultiwayJoin join = triangle();
    c.change(join);
    auto checked = validate_multiway_join(join);
    ASSERT_FALSE(checked.has_value()) << c.error;
    EXPECT_EQ(checked.error().display(), std::string("runtime: ") + c.error);
  }
  EXPECT_TRUE(validate_multiway_join(triangle()).has_value());
}

}  // namespace
}  // namespace korvel::exec
