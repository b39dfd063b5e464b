// EXPLAIN through the pipeline: the plan's rows in place of the query's, in each form, with the
// cardinality model's figures; and nothing runs, so a write query leaves no trace.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "query_world.h"

namespace korvel::query::testing {
namespace {

// Each row as "stage|depth|operator|details|rows", the stage only when the column is there and
// the estimate as the model's figure or "null".
std::vector<std::string> lines(const QueryOutput& out) {
  std::vector<std::string> text;
  for (const core::Row& row : out.rows) {
    std::string line;
    if (row.contains("stage")) line += *row.at("stage").get_if<std::string>() + "|";
    const core::RuntimeValue& rows = row.at("estimated_rows");
    line += fmt::format("{}|{}|{}|{}", *row.at("depth").get_if<std::int64_t>(), *row.at("operator").get_if<std::string>(),
                        *row.at("details").get_if<std::string>(),
                        rows.is_null() ? std::string("null") : fmt::format("{}", *rows.get_if<double>()));
    text.push_back(std::move(line));
  }
  return text;
}

const std::vector<std::string> kPlainColumns = {"depth", "operator", "details", "estimated_rows"};
const std::vector<std::string> kStagedColumns = {"stage", "depth", "operator", "details", "estimated_rows"};

class Explain : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint8_t i = 1; i <= 4; ++i) w_.stage(i, "P", {{"i", core::PropertyValue::i64(i)}});
    w_.commit();
    w_.flush();
  }
  QueryWorld w_;
};

TEST_F(Explain, ShowsThePlanInEachForm) {
  const std::string query = "MATCH (n:P) WHERE n.i > 1 RETURN n.i AS i ORDER BY i";
  const std::vector<std::string> logical = {
      "0|Project|n.i AS i|4",
      "1|TopN|order=[n.i] skip=0 limit=none|4",
      "2|Filter|(n.i > 1)|4",
      "3|NodeScan|n:P|4",
  };
  const std::vector<std::string> optimized = {
      "0|Project|n.i AS i|4",
      "1|TopN|order=[n.i] skip=0 limit=none|4",
      "2|NodeScan|n:P predicates=[i > 1] properties=[i]|4",
  };
  const QueryOutput plain = w_.ok("EXPLAIN " + query);
  EXPECT_EQ(plain.columns, kPlainColumns);
  EXPECT_EQ(lines(plain), optimized);

  const QueryOutput raw = w_.ok("EXPLAIN RAW " + query);
  EXPECT_EQ(raw.columns, kPlainColumns);
  EXPECT_EQ(lines(raw), logical);

  std::vector<std::string> staged;
  for (const auto& l : logical) staged.push_back("logical|" + l);
  for (const auto& l : optimized) staged.push_back("optimized|" + l);
  const QueryOutput verbose = w_.ok("explain verbose " + query);
  EXPECT_EQ(verbose.columns, kStagedColumns);
  EXPECT_EQ(lines(verbose), staged);

  const QueryOutput raw_verbose = w_.ok("EXPLAIN RAW VERBOSE " + query);
  EXPECT_EQ(raw_verbose.columns, kStagedColumns);
  EXPECT_EQ(lines(raw_verbose), std::vector<std::string>(staged.begin(), staged.begin() + 4));

  // Nothing is evaluated: a missing parameter or a failing expression does not matter.
  EXPECT_EQ(w_.ok("EXPLAIN UNWIND $missing AS x RETURN 1 / 0 AS y").rows.size(), 3u);
}

TEST_F(Explain, WriteQueriesStageNothing) {
  const std::uint64_t version = w_.version();
  const QueryOutput out = w_.ok("EXPLAIN CREATE (:Q {v: 1}) WITH 1 AS one MATCH (p:P) SET p.x = 1 "
                                "FOREACH (k IN [1, 2] | CREATE (:Item {k: k}))");
  EXPECT_EQ(out.columns, kPlainColumns);
  const std::vector<std::string> text = lines(out);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(std::find_if(text.begin(), text.end(), [](const std::string& l) { return l.find("|Create|") != std::string::npos; }),
            text.end());
  // The model does not estimate the body of a FOREACH: its operator has no figure.
  EXPECT_NE(std::find_if(text.begin(), text.end(),
                         [](const std::string& l) { return l.find(":Item {k: k}") != std::string::npos && l.ends_with("|null"); }),
            text.end())
      << fmt::format("{}", fmt::join(text, "\n"));
  EXPECT_TRUE(w_.session().staged().empty());
  EXPECT_EQ(w_.version(), version);
  EXPECT_TRUE(w_.ok("MATCH (q:Q) RETURN q").rows.empty());
  EXPECT_TRUE(w_.ok("MATCH (p:P) WHERE p.x IS NOT NULL RETURN p").rows.empty());
  EXPECT_EQ(w_.version(), version);
}

// Queries of one manifest share its statistics; each flush installs a manifest whose figures the
// next query plans with, while rows only committed show in none.
TEST_F(Explain, EstimatesFollowEveryFlush) {
  const std::string query = "EXPLAIN MATCH (n:P) RETURN n";
  EXPECT_EQ(lines(w_.ok(query)).back(), "1|NodeScan|n:P|4");
  EXPECT_EQ(lines(w_.ok(query)).back(), "1|NodeScan|n:P|4");
  for (std::uint8_t i = 5; i <= 7; ++i) w_.stage(i, "P", {});
  w_.commit();
  EXPECT_EQ(lines(w_.ok(query)).back(), "1|NodeScan|n:P|4");
  w_.flush();
  EXPECT_EQ(lines(w_.ok(query)).back(), "1|NodeScan|n:P|7");
  w_.stage(8, "P", {});
  w_.commit();
  w_.flush();
  EXPECT_EQ(lines(w_.ok(query)).back(), "1|NodeScan|n:P|8");
}

}  // namespace
}  // namespace korvel::query::testing
