// Hash-join side selection.
#include "korvel/plan/cardinality.h"
#include "korvel/plan/pass_hash_joins.h"
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

// Checks which input choose_hash_join_sides puts on the left, using joins built by hand so that no
// other pass shapes the plan first. The catalogue gives each label a node count, the two builders
// make scans and joins from it, and the test compares the dump after the pass with the expected
// text. Each result then goes through the pass again and must not change.
StatisticsCatalogue sized() {
  StatisticsCatalogue c;
  for (auto [label, n] : {std::pair{"A", 10}, {"B", 10}, {"Small", 5}, {"Big", 1000}}) c.labels_[label].node_count_ = n;
  c.total_nodes_ = 1025;
  return c;
}

LogicalPlan join_of(LogicalPlan left, LogicalPlan right, std::vector<std::pair<std::string, std::string>> keys,
                    bool with_residual = true) {
  HashJoin j;
  for (auto& [l, r] : keys) {
    // Takes character 0 as the variable and everything from character 2 as the property, so "a.x"
    // gives a and x. Aliases in the keys must therefore be one character long.
    auto split = [](const std::string& s) { return property_access_expr(s.substr(0, 1), s.substr(2)); };
    j.keys_.emplace_back(split(l), split(r));
  }
  // A bare parameter reads neither input, so the residual must come through a swap unchanged while
  // the key pairs turn round.
  if (with_residual) j.residual_ = Expr(Expr::Parameter{"keep"}, {});
  j.left_ = std::move(left);
  j.right_ = std::move(right);
  return LogicalPlan(std::move(j));
}

LogicalPlan scan(const char* alias, const char* label) {
  return LogicalPlan(NodeScan{alias, {}, std::string(label), std::nullopt});
}

TEST(HashJoinSidesTest, TheSmallerEstimateGoesLeft) {
  struct Case {
    LogicalPlan plan;
    std::string_view expected;
  };
  Case cases[] = {
      {join_of(scan("a", "Big"), scan("b", "Small"), {{"a.x", "b.y"}}),
       "HashJoin keys=[b.y = a.x] residual=$keep\n  NodeScan b:Small\n  NodeScan a:Big\n"},
      {join_of(scan("a", "Small"), scan("b", "Big"), {{"a.x", "b.y"}}),
       "HashJoin keys=[a.x = b.y] residual=$keep\n  NodeScan a:Small\n  NodeScan b:Big\n"},
      {join_of(scan("a", "A"), scan("b", "B"), {{"a.x", "b.y"}}),
       "HashJoin keys=[a.x = b.y] residual=$keep\n  NodeScan a:A\n  NodeScan b:B\n"},
      {join_of(scan("a", "Big"), scan("b", "Small"), {{"a.x", "b.y"}, {"a.z", "b.w"}}, false),
       "HashJoin keys=[b.y = a.x, b.w = a.z]\n  NodeScan b:Small\n  NodeScan a:Big\n"},
      // The inner join is settled first; the outer one weighs its estimate (1000 * 5 = 5000
      // without distinct-value figures) against 10.
      {join_of(join_of(scan("a", "Big"), scan("b", "Small"), {{"a.x", "b.y"}}, false), scan("c", "A"),
               {{"a.x", "c.y"}}, false),
       "HashJoin keys=[c.y = a.x]\n  NodeScan c:A\n  HashJoin keys=[b.y = a.x]\n    NodeScan b:Small\n    NodeScan a:Big\n"},
      // Semi joins keep their inputs: the left one is the one filtered.
      {LogicalPlan(HashSemiJoin{{}, std::nullopt, scan("a", "Big"), scan("b", "Small"), false}),
       "HashSemiJoin keys=[]\n  NodeScan a:Big\n  NodeScan b:Small\n"},
  };
  for (Case& c : cases) {
    LogicalPlan once = choose_hash_join_sides(std::move(c.plan), sized());
    EXPECT_EQ(dump_plan(once), c.expected);
    // Taken before once is moved into the second run. With equal estimates, 10 against 10, a pass
    // that swapped on ties would flip the inputs back here.
    const std::string first = dump_plan(once);
    EXPECT_EQ(dump_plan(choose_hash_join_sides(std::move(once), sized())), first);
  }
}

}  // namespace
}  // namespace korvel::plan::testing
