// search.hybrid end to end, db.index.vector.queryNodes over declared indexes, and the executor's
// VectorSearch operator.
#include <gtest/gtest.h>

#include "korvel/exec/factorised/factorised_executor.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/read/cache_set.h"
#include "search_world.h"

namespace korvel::procedures {
namespace {

using core::PropertyValue;
using core::RuntimeValue;
using testing::SearchWorld;

// n1 .. n10 at distance n from the query [0, 0]; n10 alone holds the word "zebra", n2 and n4
// hold "horse", the others "cat"; even nodes are tagged.
void ten_docs(SearchWorld& world) {
  for (std::uint8_t n = 1; n <= 10; ++n) {
    const char* body = n == 10 ? "zebra" : (n == 2 || n == 4) ? "horse" : "cat";
    world.node(n, "Doc", {{"v", PropertyValue::vec({static_cast<float>(n), 0})}, {"body", PropertyValue::str(body)},
                          {"even", PropertyValue::boolean(n % 2 == 0)}});
  }
  world.commit();
}

// The same answers with every node in the memtable, every node in a table (its row groups kept
// only in the derived cache), and some of each.
TEST(HybridSearchTest, LegLimitsFusionAndFilter) {
  SearchWorld world;
  world.use_caches(read::CacheSet::build(1 << 24, 8));
  ten_docs(world);
  const std::string head =
      "CALL search.hybrid({label: 'Doc', query_vector: [0, 0], vector_property: 'v', metric: 'l2', "
      "text_property: 'body', ";
  const std::string tail = "}) YIELD node, score RETURN node, score";
  for (const char* where : {"memtable", "table", "both"}) {
    SCOPED_TRACE(where);
    if (std::string_view(where) == "table") world.flush();
    if (std::string_view(where) == "both") {
      for (std::uint8_t n : {2, 5, 10}) {
        const char* body = n == 10 ? "zebra" : n == 2 ? "horse" : "cat";
        world.node(n, "Doc", {{"v", PropertyValue::vec({static_cast<float>(n), 0})}, {"body", PropertyValue::str(body)},
                              {"even", PropertyValue::boolean(n % 2 == 0)}});
      }
      world.commit();
    }
    // k 1 asks the vector leg for 8: n10 is only in the sparse list, tied with n1 at 1/61.
    EXPECT_EQ(world.run(head + "query_text: 'zebra', k: 1" + tail), "n1 0.016393");
    EXPECT_EQ(world.run(head + "query_text: 'zebra', k: 1, k_dense: 10" + tail), "n10 0.030679");
    EXPECT_EQ(world.run(head + "query_text: 'zebra horse', k: 3, k_dense: 1" + tail),
              "n1 0.016393, n10 0.016393, n2 0.016129");
    // The filter runs in the vector leg and again on the fused list, where the odd "cat" nodes of
    // the sparse leg (n1, n3, n5 at ranks 3 to 5) drop out; the score is the fused one.
    EXPECT_EQ(world.run(head + "query_text: 'horse cat', k: 3, k_dense: 2, filter: {even: true}" + tail),
              "n2 0.032787, n4 0.032258, n6 0.015152");
    // Fewer than k rows pass: only n2 and n4 hold horse.
    EXPECT_EQ(world.run(head + "query_text: 'horse', k: 3, k_dense: 2, filter: {even: true}" + tail),
              "n2 0.032787, n4 0.032258");
    // Linear: dense distances normalised so that the nearest gets alpha.
    EXPECT_EQ(world.run(head + "query_text: 'horse', k: 3, k_dense: 3, fusion: 'linear', alpha: 0.25" + tail),
              "n2 0.875000, n4 0.750000, n1 0.250000");
    // A label without nodes: no rows and no error.
    EXPECT_EQ(world.run("CALL search.hybrid({label: 'None', query_text: 'x', text_property: 'b'})" + tail.substr(2)),
              "");
  }
}

void declare(core::Manifest& m) {
  core::VectorIndexDescriptor first;
  first.name_ = "docs";
  first.label_ = "Doc";
  first.property_ = "v";
  first.metric_ = core::VectorMetric::Euclidean;
  core::VectorIndexDescriptor shadowed = first;
  shadowed.metric_ = core::VectorMetric::Dot;
  shadowed.label_ = "Nothing";
  m.vector_indexes_ = {first, shadowed};
}

TEST(VectorIndexQueryTest, ArgumentsAndSearch) {
  SearchWorld world(declare);
  ten_docs(world);
  const std::string yield = " YIELD node, score RETURN node, score";
  const std::string usage = "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: …, filter: {…}}])";
  auto arg_error = [](const std::string& m) { return "error: EvalError: " + m + " at [0..0)"; };
  const exec::Params params{{"name", RuntimeValue::string("docs")}};
  const std::vector<std::pair<std::string, std::string>> cases{
      {"CALL db.index.vector.querynodes('docs', 1, [0])", arg_error("unknown procedure `db.index.vector.querynodes` "
                                                                    "(supported: queryNodes)")},
      {"CALL db.index.vector.queryNodes('docs', 1)", arg_error(usage)},
      {"CALL db.index.vector.queryNodes(1, 1, [0])", arg_error("queryNodes `indexName` must be a string")},
      {"CALL db.index.vector.queryNodes('docs', 2.5, [0])", arg_error("queryNodes `k` must be a non-negative integer")},
      {"CALL db.index.vector.queryNodes('docs', -1, [0])", arg_error("queryNodes `k` must be a non-negative integer")},
      {"CALL db.index.vector.queryNodes('docs', 1, ['a'])",
       arg_error("queryNodes `queryVector` must be a list or vector()")},
      {"CALL db.index.vector.queryNodes('docs', 1, [0, 0], {filter: {}})", arg_error("`filter` must not be empty")},
      {"CALL db.index.vector.queryNodes('Docs', 1, [0, 0])", arg_error("no vector index named `Docs`")},
      {"CALL db.index.vector.queryNodes('docs', 0, [0, 0])", ""},
      // The first declaration of a name wins; a fifth argument is never evaluated; a bad ef or a
      // non-map options argument is ignored.
      {"CALL db.index.vector.queryNodes($name, 2, [0, 0], {ef: -5}, $undefined)", "n1 1.000000, n2 2.000000"},
      {"CALL db.index.vector.queryNodes('docs', 2, [0, 0], 'opts')", "n1 1.000000, n2 2.000000"},
      {"CALL db.index.vector.queryNodes('docs', 2, [0, 0], {ef: 'x', filter: {even: true}})",
       "n2 2.000000, n4 4.000000"},
  };
  for (const auto& [call, expected] : cases) EXPECT_EQ(world.run(call + yield, params), expected) << call;
  EXPECT_EQ(world.run("CALL db.index.vector.queryNodes('docs', 1, [0, 0]) YIELD node_id RETURN node_id"),
            arg_error("procedure `db.index.vector.queryNodes` has no output column `node_id` (available: node, score)"));
}

TEST(VectorSearchOperatorTest, SearchesTheNamedIndex) {
  SearchWorld world(declare);
  ten_docs(world);
  auto run = [&](const plan::VectorSearch& op, const exec::Params& params) {
    auto snap = world.snapshot();
    return SearchWorld::text(exec::walker::box_execute(plan::LogicalPlan(op), *snap, params));
  };
  plan::VectorSearch op{.node_variable_ = "hit",
                        .search_name_ = "docs",
                        .score_variable_ = "distance",
                        .search_option_ = std::nullopt,
                        .k_ = plan::RowCount::parameter("k"),
                        .query_ = cypher::Expr(cypher::Expr::Parameter{"q"}, cypher::Span{7, 9}),
                        .filter_ = std::nullopt,
                        .search_flag_ = false};
  const RuntimeValue query = RuntimeValue::list({RuntimeValue::integer(3), RuntimeValue::floating(0.0)});
  EXPECT_EQ(run(op, {{"q", query}, {"k", RuntimeValue::integer(3)}, {"__vector_ef", RuntimeValue::string("x")}}),
            "0.000000 n3, 1.000000 n2, 1.000000 n4");
  {
    // The factorised executor runs the operator the same way.
    auto snap = world.snapshot();
    EXPECT_EQ(SearchWorld::text(exec::execute_factorized_rows(plan::LogicalPlan(op), *snap,
                                                              {{"q", query}, {"k", RuntimeValue::integer(3)}})),
              "0.000000 n3, 1.000000 n2, 1.000000 n4");
  }
  EXPECT_EQ(run(op, {{"q", RuntimeValue::list({RuntimeValue::integer(3)})}, {"k", RuntimeValue::integer(3)}}),
            "error: EvalError: vector dimension mismatch (2 vs 1) at [7..9)");
  EXPECT_EQ(run(op, {{"q", query}}), "error: runtime: LIMIT parameter `$k` not provided");
  op.search_name_ = "missing";
  EXPECT_EQ(run(op, {{"q", query}, {"k", RuntimeValue::integer(1)}}),
            "error: EvalError: no vector index named `missing` at [0..0)");
}

}  // namespace
}  // namespace korvel::procedures
