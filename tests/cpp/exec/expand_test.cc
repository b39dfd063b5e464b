// Expand, OptionalExpand and variable-length paths over a real session: the same queries over
// data in the memtable, after a flush, and split between the two.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvel/exec/query_limits.h"
#include "walker_fixture.h"

namespace korvel::exec {
namespace {

using core::PropertyValue;
using testing::person_id;

enum class Placement { kMemtable, kFlushed, kMixed };

// ann -KNOWS-> bob -KNOWS-> cid -KNOWS-> ann (a triangle), ann -LIKES-> bob, dee -KNOWS-> dee, and
// eve, a Robot, without edges. Only ann's KNOWS edge carries a property.
class ExpandTest : public ::testing::TestWithParam<Placement> {
 protected:
  void SetUp() override {
    auto named = [](const char* name) { return core::PropertyMap{{"name", PropertyValue::str(name)}}; };
    world_.person(1, named("ann"));
    world_.person(2, named("bob"));
    world_.person(3, named("cid"));
    world_.commit();
    if (GetParam() != Placement::kMemtable) world_.flush();
    world_.person(4, named("dee"));
    world_.upsert(person_id(5), "Robot", named("eve"));
    edge("KNOWS", 1, 2, {{"since", PropertyValue::i64(2020)}});
    edge("KNOWS", 2, 3);
    edge("KNOWS", 3, 1);
    edge("LIKES", 1, 2);
    edge("KNOWS", 4, 4);
    world_.commit();
    if (GetParam() == Placement::kFlushed) world_.flush();
  }

  void edge(const char* type, std::uint8_t src, std::uint8_t dst, core::PropertyMap props = {}) {
    core::EdgeWriteRecord record;
    record.properties_ = std::move(props);
    ASSERT_TRUE(world_.session().stage_edge_upsert(type, person_id(src), person_id(dst), record).has_value());
  }

  // The path of each row of `RETURN p` as "ann-KNOWS-bob-...", rows joined by " | ".
  std::string paths(const std::string& query) {
    auto statement = cypher::parse_query(query);
    if (!statement) return "parse error";
    auto plan = plan::lower_to_logical_plan(*statement);
    if (!plan) return "lower error: " + plan.error().message_;
    auto snap = world_.snapshot();
    auto rows = walker::box_execute(*plan, *snap, {});
    if (!rows) return "error: " + rows.error().display();
    std::string out;
    for (const core::Row& row : *rows) {
      if (!out.empty()) out += " | ";
      const auto* path = row.at("p").get_if<core::PathValue>();
      if (!path) return "not a path";
      for (std::size_t i = 0; i < path->elements_.size(); ++i) {
        const core::RuntimeValue& e = path->elements_[i];
        if (i) out += '-';
        if (const core::RelValue* rel = e.rel_if()) {
          out += rel->edge_type_;
        } else if (const core::NodeValue* node = e.node_if()) {
          out += node->properties_.at("name").get_if<std::string>() ? *node->properties_.at("name").get_if<std::string>()
                                                                     : "?";
        }
      }
    }
    return out;
  }

  testing::WalkerWorld world_;
};

TEST_P(ExpandTest, SingleHopInEveryDirection) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (a {name: 'ann'})-[:KNOWS]->(b) RETURN b", "b=(String(\"bob\"))"},
      {"MATCH (a {name: 'ann'})<-[:KNOWS]-(b) RETURN b", "b=(String(\"cid\"))"},
      // Outgoing before incoming.
      {"MATCH (a {name: 'ann'})-[:KNOWS]-(b) RETURN b", "b=(String(\"bob\")) | b=(String(\"cid\"))"},
      // Both types, in list order: two rows to bob.
      {"MATCH (a {name: 'ann'})-[r:LIKES|KNOWS]->(b) RETURN r.since AS s", "s=Null | s=Integer(2020)"},
      // No type: every type the snapshot knows, ascending.
      {"MATCH (a {name: 'ann'})-[r]->(b) RETURN r.since AS s", "s=Integer(2020) | s=Null"},
      // A self-loop walked both ways is one row.
      {"MATCH (a {name: 'dee'})-[:KNOWS]-(b) RETURN b", "b=(String(\"dee\"))"},
      {"MATCH (a {name: 'ann'})-[:KNOWS]->(b:Robot) RETURN b", ""},
      {"MATCH (a {name: 'ann'})-[:NOPE]->(b) RETURN b", ""},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c) RETURN a.name AS a, c.name AS c ORDER BY a",
       "a=String(\"ann\") c=String(\"cid\") | a=String(\"bob\") c=String(\"ann\") | a=String(\"cid\") "
       "c=String(\"bob\")"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(world_.run(query), expected) << query;
}

TEST_P(ExpandTest, EdgePropertiesAreLoadedWhenTheRelationshipIsReferenced) {
  EXPECT_EQ(world_.run("MATCH (a {name: 'ann'})-[r:KNOWS]->(b) RETURN r.since AS s"), "s=Integer(2020)");
  EXPECT_EQ(world_.run("MATCH (a {name: 'ann'})-[r:KNOWS]->(b) WHERE r.since = 2020 RETURN b"),
            "b=(String(\"bob\"))");
  // A referenced path hands out its relationships, so they carry their properties too.
  EXPECT_EQ(world_.run("MATCH p = (a {name: 'ann'})-[:KNOWS]->(b) RETURN [r IN relationships(p) | r.since] AS s"),
            "s=List([Integer(2020)])");
}

TEST_P(ExpandTest, BackReferencesToABoundTarget) {
  EXPECT_EQ(world_.run("MATCH (a {name: 'ann'}), (b {name: 'cid'}) MATCH (a)<-[:KNOWS]-(b) RETURN b"),
            "b=(String(\"cid\"))");
  EXPECT_EQ(world_.run("MATCH (a {name: 'ann'}), (b {name: 'cid'}) MATCH (a)-[:KNOWS]->(b) RETURN b"), "");
  EXPECT_EQ(world_.run("MATCH (a {name: 'dee'})-[:KNOWS]->(a) RETURN a"), "a=(String(\"dee\"))");
  EXPECT_EQ(world_.run("MATCH (a {name: 'ann'}), (b {name: 'cid'}) OPTIONAL MATCH (a)-[r:KNOWS]->(b) "
                       "RETURN b, r"),
            "b=(String(\"cid\")) r=Null");
}

TEST_P(ExpandTest, OptionalExpandAndNullSources) {
  EXPECT_EQ(world_.run("MATCH (a {name: 'eve'}) OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN a, r, b"),
            "a=(String(\"eve\")) b=Null r=Null");
  EXPECT_EQ(world_.run("MATCH (a {name: 'eve'}) MATCH (a)-[r:KNOWS]->(b) RETURN a, r, b"), "");
  // A null source left by an earlier OPTIONAL MATCH gives no row, or the padded row when optional.
  EXPECT_EQ(world_.run("MATCH (a {name: 'eve'}) OPTIONAL MATCH (a)-[:KNOWS]->(b) MATCH (b)-[:KNOWS]->(c) "
                       "RETURN c"),
            "");
  EXPECT_EQ(world_.run("MATCH (a {name: 'eve'}) OPTIONAL MATCH (a)-[:KNOWS]->(b) "
                       "OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN c"),
            "c=Null");
  // A null bound target matches nothing.
  EXPECT_EQ(world_.run("MATCH (a {name: 'eve'}) OPTIONAL MATCH (a)-[:KNOWS]->(b) MATCH (x {name: 'ann'}) "
                       "MATCH (x)-[:KNOWS]->(b) RETURN x"),
            "");
  EXPECT_EQ(world_.run("UNWIND [1] AS a MATCH (a)-[:KNOWS]->(b) RETURN b"),
            "error: runtime: Expand source `a` is not a Node");
}

TEST_P(ExpandTest, VariableLengthPaths) {
  const std::pair<const char*, const char*> cases[] = {
      // The 4th hop would walk ann->bob again.
      {"MATCH (a {name: 'ann'})-[:KNOWS*1..5]->(b) RETURN b",
       "b=(String(\"bob\")) | b=(String(\"cid\")) | b=(String(\"ann\"))"},
      {"MATCH (a {name: 'ann'})-[:KNOWS*0..0]->(b) RETURN b", "b=(String(\"ann\"))"},
      // A range binds the list of the path's relationships: empty for the zero-length match.
      {"MATCH (a {name: 'ann'})-[r:KNOWS*0..1]->(b) RETURN b, r",
       "b=(String(\"ann\")) r=List([]) | b=(String(\"bob\")) r=List([Rel(RelValue { edge_type: \"KNOWS\", src: "
       "NodeId(40000000-0000-0000-0000-000000000001), dst: NodeId(40000000-0000-0000-0000-000000000002), "
       "properties: {\"since\": Integer(2020)} })])"},
      {"MATCH (a {name: 'ann'})-[:KNOWS*2]->(b) RETURN b", "b=(String(\"cid\"))"},
      {"MATCH (a {name: 'ann'})-[:KNOWS*1..1]->(b) RETURN b", "b=(String(\"bob\"))"},
      // Open ranges stop at 64 hops.
      {"MATCH (a {name: 'dee'})-[:KNOWS*70..]->(b) RETURN b", ""},
      {"MATCH (a {name: 'dee'})-[:KNOWS*]->(b) RETURN b", "b=(String(\"dee\"))"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(world_.run(query), expected) << query;
}

TEST_P(ExpandTest, PathsAndShortestPaths) {
  EXPECT_EQ(paths("MATCH p = (a {name: 'ann'})-[:KNOWS*2]->(b) RETURN p"), "ann-KNOWS-bob-KNOWS-cid");
  EXPECT_EQ(paths("MATCH p = (a {name: 'ann'})-[*0..1]->(b) RETURN p"),
            "ann | ann-KNOWS-bob | ann-LIKES-bob");
  // Both ways: bob is one hop out, cid one hop in.
  const char* both = "MATCH (a {name: 'ann'}), (b {name: 'cid'}) MATCH p = ";
  EXPECT_EQ(paths(std::string(both) + "shortestPath((a)-[:KNOWS*..5]-(b)) RETURN p"), "ann-KNOWS-cid");
  EXPECT_EQ(paths(std::string(both) + "allShortestPaths((a)-[*2..5]-(b)) RETURN p"),
            "ann-KNOWS-bob-KNOWS-cid | ann-LIKES-bob-KNOWS-cid");
  EXPECT_EQ(paths(std::string(both) + "shortestPath((a)-[*2..5]-(b)) RETURN p"), "ann-KNOWS-bob-KNOWS-cid");
}

TEST_P(ExpandTest, VariableLengthBoundsFromParameters) {
  const char* query = "MATCH (a {name: 'ann'})-[:KNOWS*$lo..$hi]->(b) RETURN b";
  auto with = [](core::RuntimeValue lo, std::optional<core::RuntimeValue> hi) {
    Params p{{"lo", std::move(lo)}};
    if (hi) p.emplace("hi", std::move(*hi));
    return p;
  };
  using core::RuntimeValue;
  EXPECT_EQ(world_.run(query, with(RuntimeValue::integer(2), RuntimeValue::integer(2))), "b=(String(\"cid\"))");
  EXPECT_EQ(world_.run(query, with(RuntimeValue::integer(1), std::nullopt)),
            "error: runtime: variable-length bound parameter `$hi` not provided");
  EXPECT_EQ(world_.run(query, with(RuntimeValue::integer(2), RuntimeValue::integer(1))),
            "error: runtime: variable-length range resolves to *2..1 (max < min)");
  EXPECT_EQ(world_.run(query, with(RuntimeValue::integer(-1), RuntimeValue::integer(2))),
            "error: runtime: variable-length bound `$lo` must be non-negative");
  EXPECT_EQ(world_.run(query, with(RuntimeValue::string("1"), RuntimeValue::integer(2))),
            "error: runtime: variable-length bound `$lo` must be an integer, got STRING");
  // Above the 32-bit range: no upper bound, not a wrapped one (4294967298 would wrap to 2).
  EXPECT_EQ(world_.run(query, with(RuntimeValue::integer(3), RuntimeValue::integer(4294967298))),
            "b=(String(\"ann\"))");
}

TEST_P(ExpandTest, RowCapAndLimitedRuns) {
  // The cap is checked before each input row, on the rows of the earlier ones; LIMIT without ORDER
  // BY stops the expansion once it has its rows.
  // Four persons pass the cap; both ways they have seven KNOWS neighbours.
  ScopedRowCap cap(4);
  EXPECT_EQ(world_.run("MATCH (a:Person)-[:KNOWS]-(b) RETURN b.name AS b"),
            "error: query exceeded the configured row cap of 4");
  EXPECT_EQ(world_.run("MATCH (a:Person)-[:KNOWS]-(b) RETURN b.name AS b LIMIT 1"), "b=String(\"bob\")");
}

TEST_P(ExpandTest, SingleHopsOverManyInputRows) {
  // The targets of many input rows are read together; rows past one batch, null sources and a
  // source that is not a node still come out, or fail, in input order.
  EXPECT_EQ(world_.run("MATCH (x {name: 'ann'}) UNWIND range(1, 2100) AS k MATCH (x)-[:KNOWS]->(b:Person) "
                       "RETURN count(*) AS n"),
            "n=Integer(2100)");
  // Row k = 1 binds `a` to {middle}; the others to ann and bob.
  auto mixed = [](const char* middle) {
    return fmt::format("UNWIND [0, 1, 2] AS k MATCH (x {{name: 'ann'}}) MATCH (y {{name: 'bob'}}) "
                       "WITH k, CASE k WHEN 0 THEN x WHEN 1 THEN {} ELSE y END AS a "
                       "MATCH (a)-[:KNOWS]->(b:Person) RETURN k, b",
                       middle);
  };
  EXPECT_EQ(world_.run(mixed("null")), "b=(String(\"bob\")) k=Integer(0) | b=(String(\"cid\")) k=Integer(2)");
  EXPECT_EQ(world_.run(mixed("1")),
            "error: runtime: Expand source `a` is not a Node");
}

TEST_P(ExpandTest, BackReferenceToANonNode) {
  EXPECT_EQ(world_.run("MATCH (a {name: 'ann'}) WITH a, 1 AS b MATCH (a)-[:KNOWS]->(b) RETURN b"),
            "error: runtime: Expand back-reference target `b` is not a Node (got Some(Integer(1)))");
}

INSTANTIATE_TEST_SUITE_P(Placements, ExpandTest,
                         ::testing::Values(Placement::kMemtable, Placement::kFlushed, Placement::kMixed));

}  // namespace
}  // namespace korvel::exec
