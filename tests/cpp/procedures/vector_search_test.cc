// search.vector and the vector leg: scores per metric, stored vector kinds, skips and failures,
// ranking with ties and the filter applied in rank order.
#include <gtest/gtest.h>

#include "search_world.h"

namespace korvel::procedures {
namespace {

using core::PropertyValue;
using testing::SearchWorld;

PropertyValue vec(std::vector<float> v) { return PropertyValue::vec(std::move(v)); }

// Options are spliced in as query text. Leaving out `metric` means cosine.
std::string vector_call(const std::string& options) {
  return "CALL search.vector({label: 'Doc', property: 'v', " + options + "}) YIELD node, score RETURN node, score";
}

// Cosine divides by both lengths, so n1 scores 2 / (2 * 1) = 1 and the zero vector n3 drops out.
// Dot keeps n3 at 0, tied with n2 and after it by id. L2 is a distance and ranks ascending: n1 and
// n3 are both 1 away, n2 is sqrt(1 + 9) = 3.162278.
TEST(VectorSearchTest, ScoresPerMetric) {
  SearchWorld world;
  world.node(1, "Doc", {{"v", vec({2, 0})}});
  world.node(2, "Doc", {{"v", vec({0, 3})}});
  world.node(3, "Doc", {{"v", vec({0, 0})}});  // no cosine score
  world.node(4, "Doc", {});                    // no vector: never a candidate
  world.node(5, "Other", {{"v", vec({1, 0})}});
  world.commit();
  EXPECT_EQ(world.run(vector_call("query: [1, 0]")), "n1 1.000000, n2 0.000000");
  EXPECT_EQ(world.run(vector_call("query: [1, 0], metric: 'Dot_Product'")), "n1 2.000000, n2 0.000000, n3 0.000000");
  EXPECT_EQ(world.run(vector_call("query: [1, 0], metric: 'L2'")), "n1 1.000000, n3 1.000000, n2 3.162278");
  // A zero query has no cosine with anything.
  EXPECT_EQ(world.run(vector_call("query: [0, 0]")), "");
  // Zero is a valid k and gives no rows, not an error.
  EXPECT_EQ(world.run(vector_call("query: [1, 0], k: 0")), "");
}

TEST(VectorSearchTest, StoredKindsScoreAlikeInTablesAndMemtable) {
  SearchWorld world;
  world.node(1, "Doc", {{"v", vec({1, 2})}});
  // Stored as bytes with a scale: 2 * 0.5 and 4 * 0.5.
  world.node(2, "Doc", {{"v", PropertyValue::vec_i8({2, 4}, 0.5f)}});  // [1, 2]
  world.node(3, "Doc", {{"v", PropertyValue::list({PropertyValue::i64(1), PropertyValue::f64(2.0)})}});
  // A null counts as having no vector and is skipped, unlike the string in Failures.
  world.node(4, "Doc", {{"v", PropertyValue::null()}});
  world.flush();
  // Written after the flush, so the search must merge this row with the four in the table. Its
  // score is -1 - 4 = -5, against 1 + 4 = 5 for the others.
  world.node(5, "Doc", {{"v", vec({-1, -2})}});
  world.commit();
  EXPECT_EQ(world.run(vector_call("query: [1, 2], metric: 'dot'")),
            "n1 5.000000, n2 5.000000, n3 5.000000, n5 -5.000000");
}

TEST(VectorSearchTest, TiesComeOutInNodeIdOrderAndHugeKIsFine) {
  SearchWorld world;
  // Written from 9 down to 1, so insertion order cannot pass for id order. The distance to [1, 0]
  // is n % 3.
  for (std::uint8_t n = 9; n >= 1; --n) world.node(n, "Doc", {{"v", vec({1, static_cast<float>(n % 3)})}});
  world.commit();
  // n % 3 == 0 ties at distance 0, then 1, then 2; each tie group ascending by id.
  EXPECT_EQ(world.run(vector_call("query: [1, 0], metric: 'euclidean', k: 4611686018427387904")),
            "n3 0.000000, n6 0.000000, n9 0.000000, n1 1.000000, n4 1.000000, n7 1.000000, n2 2.000000, "
            "n5 2.000000, n8 2.000000");
}

// The distance from [0, 0] equals n, so rank order is 1 to 9.
TEST(VectorSearchTest, FilterRunsInRankOrderUntilKPass) {
  SearchWorld world;
  for (std::uint8_t n = 1; n <= 9; ++n)
    world.node(n, "Doc", {{"v", vec({static_cast<float>(n), 0})}, {"tag", PropertyValue::str(n == 7 ? "x" : "y")},
                          {"rank", PropertyValue::i64(n)}});
  world.commit();
  // The only match ranks seventh. Cutting to k before filtering would leave nothing, so k has to
  // count rows that passed.
  EXPECT_EQ(world.run(vector_call("query: [0, 0], metric: 'l2', k: 1, filter: {tag: 'x'}")), "n7 7.000000");
  // Both operators must hold, leaving 3 and 4; the candidates run out before k is reached.
  EXPECT_EQ(world.run(vector_call("query: [0, 0], metric: 'l2', k: 3, filter: {rank: {gt: 2, LTE: 4}}")),
            "n3 3.000000, n4 4.000000");
  // A node without the filtered property never matches, whatever the operator.
  EXPECT_EQ(world.run(vector_call("query: [0, 0], metric: 'l2', filter: {absent: {ne: 1}}")), "");
}

// Each bad value sits under its own label, so a call meets just one of them.
TEST(VectorSearchTest, Failures) {
  SearchWorld world;
  world.node(1, "Doc", {{"v", vec({1, 0, 0})}});
  world.node(2, "Bad", {{"v", PropertyValue::str("abc")}});
  world.node(3, "Mixed", {{"v", PropertyValue::list({PropertyValue::i64(1), PropertyValue::str("x")})}});
  world.commit();
  // The stored length comes first in the message, then the query's.
  EXPECT_EQ(world.run(vector_call("query: [1, 0]")),
            "error: EvalError: vector dimension mismatch (3 vs 2) at [0..0)");
  EXPECT_EQ(world.run("CALL search.vector({label: 'Bad', property: 'v', query: [1]}) YIELD node RETURN node"),
            "error: EvalError: vector requires vectors; got STRING at [0..0)");
  // The first element is numeric, so the error must point at index 1.
  EXPECT_EQ(world.run("CALL search.vector({label: 'Mixed', property: 'v', query: [1]}) YIELD node RETURN node"),
            "error: EvalError: vector: vector elements must be numeric; got STRING at index 1 at [0..0)");
  // A label that no node carries gives an empty result, not an error.
  EXPECT_EQ(world.run("CALL search.vector({label: 'Nobody', property: 'v', query: [1]}) YIELD node RETURN node"), "");
}

}  // namespace
}  // namespace korvel::procedures
