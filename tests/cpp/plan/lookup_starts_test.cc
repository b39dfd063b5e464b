// Plans that start at a lookup: an equality on a node's id or on an indexed property, anywhere in
// a pattern or its WHERE, with a runtime value, after the whole optimizer.
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

StatisticsCatalogue people(std::uint64_t persons = 1000) {
  StatisticsCatalogue c;
  c.total_nodes_ = persons;
  c.labels_["P"].node_count_ = persons;
  c.labels_["P"].properties_["email"] = PropertyStatistics{.unique_ = true};
  return c;
}

Pass optimized(StatisticsCatalogue c, std::set<std::string> given = {"id", "x", "rows", "e", "m"}) {
  return [c, given](LogicalPlan p) {
    OptimizerSwitches switches;
    switches.given_parameters = given;
    return optimize_plan(std::move(p), c, switches);
  };
}

TEST(LookupStartsTest, EqualityOnOneNodeBecomesALookup) {
  expect_after(optimized(people()), {
      {"MATCH (b:P) WHERE b._id = $id RETURN b.i",
       "Project b.i AS b.i\n  NodeById b:P id text=$id\n    Empty\n"},
      // Other tests of the node stay above it, scan predicates included.
      {"MATCH (b:P) WHERE id(b) = $id AND b.i > 3 AND b.s = $x RETURN b.i",
       "Project b.i AS b.i\n  Filter ((b.s = $x) AND (b.i > 3))\n    NodeById b:P id text=$id\n      Empty\n"},
      {"MATCH (b:P) WHERE b.email = $e AND b.i > 3 RETURN b.i",
       "Project b.i AS b.i\n  Filter (b.i > 3)\n    NodeByPropertyValue b:P email = $e via=unique\n      Empty\n"},
      // A test that may fail would meet fewer rows: no lookup.
      {"MATCH (b:P) WHERE b._id = $id AND b.i / 0 > 1 RETURN b.i",
       "Project b.i AS b.i\n  Filter ((b._id = $id) AND ((b.i / 0) > 1))\n    NodeScan b:P properties=[i]\n"},
      {"MATCH (b:P) WHERE b._id = $id AND b.i > $missing RETURN b.i",
       "Project b.i AS b.i\n  Filter ((b._id = $id) AND (b.i > $missing))\n    NodeScan b:P properties=[i]\n"},
  });
}

TEST(LookupStartsTest, ChainWalksBackFromTheLookedUpEnd) {
  expect_after(optimized(people()), {
      {"MATCH (a:P)-[:F]->(b:P {_id: $id}) RETURN a.i",
       "Project a.i AS a.i\n  Expand (b)<-[:F]-(a:P)\n    NodeById b:P id text=$id\n      Empty\n"},
      // Every test of the chain, and the end's further labels, back at their nodes.
      {"MATCH (a:P)-[r:F]->(m)<-[:G]-(b:P:Q) WHERE b._id = $id AND a.i > 1 AND m.j = $m RETURN a.i, r.w",
       "Project a.i AS a.i, r.w AS r.w\n  Filter (a.i > 1)\n    Expand (m)<-[r:F]-(a:P)\n      Filter (m.j = $m)\n"
       "        Expand (b)-[:G]->(m)\n          Filter __label_eq(b, 'Q')\n            NodeById b:P id text=$id\n"
       "              Empty\n"},
      // From the middle: back to the start, then on from the looked-up node.
      {"MATCH (a:P)-[:F]->(b:P {_id: $id})-[:F]->(c:P) RETURN a.i, c.i",
       "Project a.i AS a.i, c.i AS c.i\n  Filter (__anon0 <> __anon1)\n    Expand (b)-[__anon1:F]->(c:P)\n"
       "      Expand (b)<-[__anon0:F]-(a:P)\n        NodeById b:P id text=$id\n          Empty\n"},
      // A variable-length hop's list would come out reversed; a parameter not given may fail.
      {"MATCH (a:P)-[rs:F*1..2]->(b:P {_id: $id}) RETURN a.i",
       "Project a.i AS a.i\n  Filter (b._id = $id)\n    Expand (a)-[rs:F*1..2]->(b:P)\n      NodeScan a:P properties=[i]\n"},
      // The id test of a cycle's closing node stays above the hop that closes it: a test that may
      // fail lies between it and the scan.
      {"MATCH (a:P)-[:F]->(m)-[:F]->(a) WHERE a._id = $id AND m.i * 2 > 1 RETURN m.i",
       "Project m.i AS m.i\n  Filter ((a._id = $id) AND (__anon0 <> __anon1))\n    Expand (m)-[__anon1:F]->(a) target_bound\n"
       "      Filter ((m.i * 2) > 1)\n        Expand (a)-[__anon0:F]->(m)\n          NodeScan a:P properties=[]\n"},
      {"MATCH (a:P)-[:F]->(b:P {_id: $nope}) RETURN a.i",
       "Project a.i AS a.i\n  Filter (b._id = $nope)\n    Expand (a)-[:F]->(b:P)\n      NodeScan a:P properties=[i]\n"},
  });
}

TEST(LookupStartsTest, LookupPerRowOfASmallSide) {
  expect_after(optimized(people(300000)), {
      {"UNWIND $rows AS r MATCH (n:P) WHERE n._id = r.id SET n.p = r.p",
       "Set n.p = r.p\n  NodeById n:P id text=r.id\n    Unwind $rows AS r\n      Empty\n"},
      {"UNWIND $rows AS r OPTIONAL MATCH (n:P) WHERE n._id = r.id RETURN n.i",
       "Project n.i AS n.i\n  OptionalApply\n    Unwind $rows AS r\n      Empty\n    NodeById n:P id text=r.id\n"
       "      Argument r\n"},
      // Both ends of a shortest path.
      {"MATCH p = shortestPath((a:P)-[:F*..6]->(b:P)) WHERE a._id = $id AND b._id = $x RETURN length(p)",
       "Project length(p) AS length(p)\n  Expand (a)-[:F*1..6]->(b) target_bound path=p shortest\n    CrossProduct\n"
       "      NodeById a:P id text=$id\n        Empty\n      NodeById b:P id text=$x\n        Empty\n"},
  });
  // A side as large as the label keeps the hash join.
  expect_after(optimized(people(50)), {
      {"MATCH (m:P) WITH m.i AS k MATCH (n:P) WHERE n._id = k RETURN n.i",
       "Project n.i AS n.i\n  HashJoin keys=[k = n._id]\n    Project m.i AS k\n      NodeScan m:P properties=[i]\n"
       "    NodeScan n:P properties=[i]\n"},
  });
}

TEST(LookupStartsTest, GeneralOnlyKeepsTheFilters) {
  OptimizerSwitches general;
  general.general_only = true;
  general.given_parameters = {"id"};
  const std::string_view q = "MATCH (a:P)-[:F]->(b:P) WHERE b._id = $id RETURN a.i";
  auto plan = try_lowered(q);
  ASSERT_TRUE(plan);
  EXPECT_EQ(dump_plan(optimize_plan(std::move(*plan), people(), general)),
            "Project a.i AS a.i\n  Filter (b._id = $id)\n    Expand (a)-[:F]->(b:P)\n      NodeScan a:P\n");
}

}  // namespace
}  // namespace korvel::plan::testing
