// The count shortcut to EdgeTypeCount, and the shapes it must leave alone.
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

// Checks that a count over all edges of given types is read from a single EdgeTypeCount operator,
// and that other queries keep their plan. The operator takes over the aggregate's output name
// __agg0, so the projection and any TopN above it work unchanged. Both tests compare plans as text
// after applying the pass.
TEST(CountShortcutTest, WholeGraphTypedCountsBecomeEdgeTypeCount) {
  expect_after(rewrite_count_shortcut, {
      {"MATCH ()-[r:KNOWS]->() RETURN count(r)",
       "Project __agg0 AS count(r)\n  EdgeTypeCount [KNOWS] AS __agg0\n"},
      {"MATCH (a)-[:KNOWS]->(b) RETURN count(*)",
       "Project __agg0 AS count(*)\n  EdgeTypeCount [KNOWS] AS __agg0\n"},
      {"MATCH (a)<-[r:A|B]-(b) RETURN count(r) AS c",
       "Project __agg0 AS c\n  EdgeTypeCount [A|B] AS __agg0\n"},
      {"MATCH ()-[r:KNOWS]->() RETURN DISTINCT count(r) AS c ORDER BY c LIMIT 3",
       "ProjectDistinct __agg0 AS c\n  TopN order=[__agg0] skip=0 limit=3\n    EdgeTypeCount [KNOWS] AS __agg0\n"},
  });
}

// Each query departs from the accepted shape, for instance by a label, a filter, a second
// aggregate or a repeated node variable, so the edge total would no longer be its answer.
TEST(CountShortcutTest, OtherShapesStay) {
  const std::string_view queries[] = {
      "MATCH ()-[r:KNOWS]-() RETURN count(r)",
      "MATCH ()-[r]->() RETURN count(r)",
      "MATCH (a:Person)-[r:KNOWS]->() RETURN count(r)",
      "MATCH ()-[r:KNOWS]->(:Person) RETURN count(r)",
      "MATCH (a)-[r:KNOWS]->() RETURN count(a)",
      "MATCH (a)-[r:KNOWS]->() RETURN a, count(r)",
      "MATCH ()-[r:KNOWS]->() RETURN count(r), count(*)",
      "OPTIONAL MATCH ()-[r:KNOWS]->() RETURN count(r)",
      "MATCH ()-[r:KNOWS*1..2]->() RETURN count(*)",
      "MATCH (a)-[r:KNOWS]->(b) WHERE a.x = 1 RETURN count(r)",
      "MATCH (a)-[r:KNOWS]->(a) RETURN count(r)",
  };
  // The expected text is the lowered plan itself, so any change made by the pass fails the check.
  for (std::string_view q : queries) EXPECT_EQ(after(q, rewrite_count_shortcut), lower_text(q)) << q;
}

}  // namespace
}  // namespace korvel::plan::testing
