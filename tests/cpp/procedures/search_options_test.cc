// The option checks of the search procedures and the filter map, in their order: each case is
// one call and the exact error it ends with (or its rows).
#include <gtest/gtest.h>

#include "search_world.h"

namespace korvel::procedures {
namespace {

using core::PropertyValue;
using testing::SearchWorld;

// One call paired with the text that SearchWorld::run must give for it. A failure starts with
// "error: " and a success lists its rows, so both kinds fit one table and one comparison.
struct Case {
  std::string call;  // the CALL without YIELD
  // Compared whole. An empty string means the call succeeded without rows, as for a filter that
  // nothing passes.
  std::string expected;
};

// Runs the cases against one shared world. The calls only read, so a case does not depend on those
// before it, and EXPECT_EQ lets the rest run after a mismatch, printing the call that failed.
void run_cases(SearchWorld& world, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string query = c.call + " YIELD node, score RETURN node, score";
    // $q is bound for each case though only the bm25 ones refer to it; a parameter the query does
    // not use is no error.
    EXPECT_EQ(world.run(query, {{"q", core::RuntimeValue::string("graph")}}), c.expected) << c.call;
  }
}

// Adds the frame that run() puts around an evaluation error. The span is the empty [0..0) in each
// expected error here, so a case needs to spell out only its message.
std::string arg_error(const std::string& message) { return "error: EvalError: " + message + " at [0..0)"; }

class SearchOptionsTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each TEST_F, so each test gets its own two nodes. Against
  // the query [1, 0] their vectors have cosine 1 and 0, which puts n1 before n2 whenever both
  // pass.
  void SetUp() override {
    world_.node(1, "Doc", {{"v", PropertyValue::vec({1, 0})}, {"body", PropertyValue::str("graph databases")},
                           {"age", PropertyValue::i64(35)}});
    // `age` is a string here and an integer on n1, so one filter on it meets both types.
    world_.node(2, "Doc", {{"v", PropertyValue::vec({0, 1})}, {"body", PropertyValue::str("a graph")},
                           {"age", PropertyValue::str("old")}});
    // Committed but not flushed: these cases read rows that no table holds yet.
    world_.commit();
  }
  SearchWorld world_;
};

// The early cases leave out several keys at once and so fix the order of the checks: {} lacks
// everything and reports `label`, then `property` is reported before `query`. From `k` on, each
// call is valid but for the one option under test.
TEST_F(SearchOptionsTest, VectorOptions) {
  // Procedure names are matched with their case, so search.Vector is unknown, while metric names
  // are lowered first: 'COSINE' works and 'Manhattan' is reported as `manhattan`. A `k` of 2.0
  // fails although it is a whole number, and a null metric is an error where an absent one is not.
  run_cases(world_, {
      {"CALL search.Vector({})", arg_error("unknown procedure `search.Vector` (supported: search.bm25, search.vector, "
                                           "search.hybrid)")},
      {"CALL search.vector()", arg_error("search.vector requires one map argument")},
      {"CALL search.vector('x')", arg_error("search.vector expects a single map argument")},
      {"CALL search.vector({})", arg_error("search.vector requires a `label` string")},
      {"CALL search.vector({label: 'Doc'})", arg_error("search.vector requires a `property` string")},
      {"CALL search.vector({label: 'Doc', property: 'v', query: ['a']})",
       arg_error("search.vector requires a `query` vector (list or vector())")},
      {"CALL search.vector({label: 'Doc', property: 'v', query: null})",
       arg_error("search.vector requires a `query` vector (list or vector())")},
      {"CALL search.vector({label: 'Doc', property: 'v', query: [1, 0], k: 2.0})",
       arg_error("search.vector `k` must be a non-negative integer")},
      {"CALL search.vector({label: 'Doc', property: 'v', query: [1, 0], ef: -1})",
       arg_error("search.vector `ef` must be a non-negative integer")},
      {"CALL search.vector({label: 'Doc', property: 'v', query: [1, 0], metric: 'Manhattan'})",
       arg_error("unknown metric `manhattan` (cosine|dot|euclidean)")},
      {"CALL search.vector({label: 'Doc', property: 'v', query: [1, 0], metric: null})",
       arg_error("`metric` must be a string")},
      // Keys it does not read are ignored; ef changes nothing.
      {"CALL search.vector({label: 'Doc', property: 'v', query: [1, 0], text_property: 5, ef: 3, k: 1})",
       "n1 1.000000"},
      {"CALL search.vector({label: 'Doc', property: 'v', query: vector([1, 0]), metric: 'COSINE', k: 1})",
       "n1 1.000000"},
  });
}

// Malformed filters come first, then filters that run. No metric is given, so passing rows carry
// their cosine: 1 for n1 and 0 for n2.
TEST_F(SearchOptionsTest, FilterMaps) {
  // Ends inside the options map: each case supplies the filter value and then closes the map and
  // the call with "})". In "{}})" the first pair of braces is therefore the empty filter itself.
  const std::string head = "CALL search.vector({label: 'Doc', property: 'v', query: [1, 0], filter: ";
  // Numbers compare across types, so 35.0 finds the integer 35. The string "old" passes ne 35 but
  // not gt 5; with body 'a graph' added, n1 fails on the body and n2 on the age, leaving no row. A
  // bare list means membership, and an empty list matches nothing. In the last case "a graph" lies
  // between 'a' and 'b' while "graph databases" does not.
  run_cases(world_, {
      {head + "null})", arg_error("`filter` must be a map of property → value or { op: value }")},
      {head + "{}})", arg_error("`filter` must not be empty")},
      {head + "{age: null}})",
       arg_error("`filter` values cannot be null (a null comparison matches no rows); omit the key instead")},
      {head + "{age: [1, null]}})",
       arg_error("`filter` values cannot be null (a null comparison matches no rows); omit the key instead")},
      {head + "{age: {}}})",
       arg_error("`filter` `age`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)")},
      {head + "{age: {Between: 1}}})", arg_error("`filter` `age`: unknown operator `between` (eq|ne|gt|gte|lt|lte|in)")},
      {head + "{age: {`IN`: 5}}})", arg_error("`filter` `age.in` must be a list")},
      {head + "{age: {eq: {a: 1}}}})", arg_error("`filter` values must be scalars (string/number/bool) or lists of them")},
      {head + "{age: date('2024-01-01')}})",
       arg_error("`filter` values must be scalars (string/number/bool) or lists of them")},
      // Errors come for the first property in byte order: `a` before `b`.
      {head + "{b: null, a: {x: 1}}})", arg_error("`filter` `a`: unknown operator `x` (eq|ne|gt|gte|lt|lte|in)")},
      {head + "{age: {GT: 30, LTE: 40}}})", "n1 1.000000"},
      {head + "{age: 35.0}})", "n1 1.000000"},
      {head + "{age: {ne: 35}}})", "n2 0.000000"},
      {head + "{age: {gt: 5}, body: 'a graph'}})", ""},
      {head + "{age: ['old', [1, 2]]}})", "n2 0.000000"},
      {head + "{age: {`in`: []}}})", ""},
      {head + "{body: {gte: 'a', lt: 'b'}}})", "n2 0.000000"},
  });
}

// Shows the order label, query, text properties: with `query: 5` and no text property at all, the
// error is about the query.
TEST_F(SearchOptionsTest, Bm25Options) {
  // Only the errors about the argument itself end with this hint. The $q in it is literal text of
  // the message, not the bound parameter.
  const std::string usage = "e.g. {label: 'Note', text_property: 'body', query: $q}";
  // The score in the last case is the inverse document frequency alone: "graph" is in 2 of 2
  // texts, so ln(1 + 0.5 / 2.5) = ln 1.2 = 0.182322, and with one occurrence in texts of equal
  // length the other factor is 1. Both nodes tie, and k: 1 keeps the lower id.
  run_cases(world_, {
      {"CALL search.bm25({}, {})", arg_error("search.bm25 requires one map argument, " + usage)},
      {"CALL search.bm25('x')", arg_error("search.bm25 expects a single map argument, " + usage)},
      {"CALL search.bm25({})", arg_error("search.bm25 requires a `label` string")},
      {"CALL search.bm25({label: 'Doc', query: 5})", arg_error("search.bm25 requires a `query` string")},
      {"CALL search.bm25({label: 'Doc', query: $q})",
       arg_error("search.bm25 requires `text_property` (string) or `text_properties` (list)")},
      {"CALL search.bm25({label: 'Doc', query: $q, text_properties: 'body'})",
       arg_error("search.bm25 `text_properties` must be a list of strings")},
      {"CALL search.bm25({label: 'Doc', query: $q, text_properties: ['body', 1]})",
       arg_error("search.bm25 `text_properties` must be a list of strings")},
      {"CALL search.bm25({label: 'Doc', query: $q, text_properties: []})",
       arg_error("search.bm25 `text_properties` must be non-empty")},
      {"CALL search.bm25({label: 'Doc', query: $q, text_property: 1})",
       arg_error("search.bm25 `text_property` must be a string")},
      {"CALL search.bm25({label: 'Doc', query: $q, text_property: 'body', k: -1})",
       arg_error("search.bm25 `k` must be a non-negative integer")},
      // text_properties wins over a bad text_property; filter and metric are not read.
      {"CALL search.bm25({label: 'Doc', query: $q, text_properties: ['body'], text_property: 5, k: 1, "
       "filter: null, metric: 1})",
       "n1 0.182322"},
  });
}

// The cases from `k` to `k_sparse` name no leg at all and still report their own option, so these
// options are checked before the legs are looked for.
TEST_F(SearchOptionsTest, HybridOptions) {
  // Leaves the options map open after the label; each case adds its keys and the closing "})".
  const std::string head = "CALL search.hybrid({label: 'Doc', ";
  // The dense leg runs before `query_text` is checked: with a three-element vector the dimension
  // error hides the bad text, and with a fitting vector the text error appears. In the rows at the
  // end only the sparse leg exists and both texts tie, so ids give the ranks: 1 / (60 + 1) =
  // 0.016393 and 1 / (60 + 2) = 0.016129. Linear fusion with alpha 0 gives the sparse leg full
  // weight, and the equal scores both scale to 1.
  run_cases(world_, {
      {"CALL search.hybrid()", arg_error("search.hybrid requires one map argument")},
      {"CALL search.hybrid({})", arg_error("search.hybrid requires a `label` string")},
      {head + "k: -1})", arg_error("search.hybrid `k` must be a non-negative integer")},
      {head + "ef: 'x'})", arg_error("search.hybrid `ef` must be a non-negative integer")},
      {head + "metric: 3})", arg_error("`metric` must be a string")},
      {head + "filter: {}})", arg_error("`filter` must not be empty")},
      {head + "rrf_k: '60'})", arg_error("search.hybrid `rrf_k` must be a number")},
      {head + "rrf_k: 0})", arg_error("search.hybrid `rrf_k` must be > 0")},
      {head + "alpha: 1.5})", arg_error("search.hybrid `alpha` must be in [0, 1]")},
      {head + "alpha: true})", arg_error("search.hybrid `alpha` must be a number")},
      {head + "k_dense: 1.0})", arg_error("search.hybrid `k_dense` must be a non-negative integer")},
      {head + "k_sparse: -2})", arg_error("search.hybrid `k_sparse` must be a non-negative integer")},
      {head + "query_vector: [1, 0], query_text: 'graph'})",
       arg_error("search.hybrid dense leg needs both `query_vector` and `vector_property`")},
      {head + "alpha: 1})",
       arg_error("search.hybrid needs a dense leg (query_vector + vector_property) and/or a sparse leg (query_text + "
                 "text_property/properties)")},
      {head + "query_vector: null, vector_property: 'v'})",
       arg_error("search.hybrid `query_vector` must be a list or vector()")},
      {head + "query_vector: [1, 0], vector_property: 1})", arg_error("search.hybrid `vector_property` must be a string")},
      {head + "query_vector: [1, 0, 0], vector_property: 'v', query_text: 5})",
       "error: EvalError: vector dimension mismatch (2 vs 3) at [0..0)"},
      {head + "query_vector: [1, 0], vector_property: 'v', query_text: 5})",
       arg_error("search.hybrid `query_text` must be a string")},
      {head + "query_text: 'graph'})", arg_error("search.hybrid sparse leg requires `text_property` or `text_properties`")},
      {head + "query_text: 'graph', text_properties: []})", arg_error("search.hybrid `text_properties` must be non-empty")},
      {head + "query_text: 'graph', text_property: 'body', fusion: 'max'})", arg_error("unknown fusion `max` (rrf|linear)")},
      // A fusion that is not a string counts as absent.
      {head + "query_text: 'graph', text_property: 'body', fusion: 3})", "n1 0.016393, n2 0.016129"},
      {head + "query_text: 'graph', text_property: 'body', fusion: 'LINEAR', alpha: 0})", "n1 1.000000, n2 1.000000"},
  });
}

}  // namespace
}  // namespace korvel::procedures
