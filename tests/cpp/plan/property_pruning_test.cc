// Property pruning: the columns node scans and expansion targets load, recomputed from the plan.
#include "korvel/plan/pass_property_pruning.h"
#include "korvel/plan/optimize_walk.h"
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

LogicalPlan prune(LogicalPlan p) {
  const PropertyNeeds needs = collect_property_needs(p);
  p = prune_scan_properties(std::move(p), needs);
  return prune_read_properties(std::move(p), needs);
}

TEST(PropertyPruningTest, Golden) {
  expect_after(prune, {
      {"MATCH (n:A) RETURN n",
       "Project n AS n\n  NodeScan n:A\n"},
      {"MATCH (n:A) RETURN n.y, n.x",
       "Project n.y AS n.y, n.x AS n.x\n  NodeScan n:A properties=[x, y]\n"},
      // Counting a node, or not naming it at all, reads none of its properties; DISTINCT compares
      // whole nodes.
      {"MATCH (n:A) RETURN count(n)",
       "Project __agg0 AS count(n)\n  Aggregate keys=[] aggregates=[count(n) AS __agg0]\n    NodeScan n:A properties=[]\n"},
      {"MATCH (n:A) RETURN count(DISTINCT n)",
       "Project __agg0 AS count(DISTINCT n)\n  Aggregate keys=[] aggregates=[count(DISTINCT n) AS __agg0]\n    NodeScan n:A\n"},
      {"MATCH (n:A) RETURN 1",
       "Project 1 AS 1\n  NodeScan n:A properties=[]\n"},
      {"MATCH (n:A) WITH n.x AS x MATCH (n:B) RETURN n",
       "Project n AS n\n  CrossProduct\n    Project n.x AS x\n      NodeScan n:A\n    NodeScan n:B\n"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 30 RETURN a.name, b",
       "Project a.name AS a.name, b AS b\n  Filter (a.age > 30)\n    Expand (a)-[:KNOWS]->(b)\n      NodeScan a:Person properties=[age, name]\n"},
      {"MATCH (a)-[:R]->(b) WHERE EXISTS { MATCH (a)-[:S]->(c) } RETURN a.x",
       "Project a.x AS a.x\n  SemiApply\n    Expand (a)-[:R]->(b)\n      NodeScan a properties=[x]\n    Expand (a)-[:S]->(c)\n      Argument a\n"},
  });
}

// The target list of the first Expand found walking down the inputs (absent: all properties).
std::optional<std::vector<std::string>> target_list(std::string_view query) {
  auto lowered = try_lowered(query);
  if (!lowered) return std::vector<std::string>{"<no plan>"};
  LogicalPlan plan = prune(std::move(*lowered));
  for (const LogicalPlan* p = &plan; p;) {
    if (p->is<Expand>()) return p->as<Expand>().target_properties_;
    const std::vector<const LogicalPlan*> children = plan_children(*p);
    p = children.empty() ? nullptr : children.front();
  }
  return std::vector<std::string>{"<no expand>"};
}

TEST(PropertyPruningTest, ExpandTargetsReadWhatIsNamed) {
  using List = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<std::string_view, List>> cases = {
      {"MATCH (a)-[:R]->(b) RETURN count(*)", std::vector<std::string>{}},
      {"MATCH (a)-[:R]->(b) RETURN b.y, b.x", std::vector<std::string>{"x", "y"}},
      {"MATCH (a)-[:R]->(b) RETURN b", std::nullopt},
      {"MATCH (a)-[:R]->(b) RETURN b.x, properties(b)", std::nullopt},
      {"MATCH p = (a)-[:R]->(b) RETURN length(p)", std::nullopt},
      {"MATCH (a)-[:R]->(b) SET b.x = 1", std::nullopt},
      {"MATCH (a)-[:R]->(b) WITH b AS c RETURN c.x", std::nullopt},
      {"MATCH (a)-[:R]->(b) CALL { WITH b RETURN b.z AS z } RETURN z", std::vector<std::string>{"z"}},
      // id() and labels() read no property.
      {"MATCH (a)-[:R]->(b) RETURN id(b)", std::vector<std::string>{}},
      {"MATCH (a)-[:R]->(b) RETURN ID(b), labels(b), b.x", std::vector<std::string>{"x"}},
      {"MATCH (a)-[:R]->(b) RETURN id(b), b", std::nullopt},
      {"MATCH (a)-[:R]->(b) RETURN keys(b)", std::nullopt},
      // A WITH (or a group key) that passes b on under its name needs what the rows after it read
      // of b; the query's result hands b out whole.
      {"MATCH (a)-[:R]->(b) WITH b, count(*) AS n RETURN b.x, n", std::vector<std::string>{"x"}},
      {"MATCH (a)-[:R]->(b) WITH b WHERE b.y > 1 RETURN b._id", std::vector<std::string>{"y"}},
      {"MATCH (a)-[:R]->(b) WITH b, count(*) AS n RETURN b", std::nullopt},
      {"MATCH (a)-[:R]->(b) RETURN b, count(*)", std::nullopt},
      {"MATCH (a)-[:R]->(b) WITH DISTINCT b RETURN b ORDER BY b.x", std::nullopt},
      {"MATCH (a)-[:R]->(b) WITH b, b AS c RETURN c.x", std::nullopt},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(target_list(query), expected) << query;
}

// A target expanded from again is read for what is named of it, not for the "id" the next hop
// asks of its source (which the expansion never reads); one whose own `id` is named reads it.
TEST(PropertyPruningTest, ExpandSourcesReadNoIdOfTheirOwn) {
  using List = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<std::string_view, List>> cases = {
      {"MATCH (a:A)-[:R]->(b:B)-[:S]->(c:C) RETURN count(*)", std::vector<std::string>{}},
      {"MATCH (a:A)-[:R]->(b:B)-[:S]->(c:C) RETURN b.x", std::vector<std::string>{"x"}},
      {"MATCH (a:A)-[:R]->(b:B)-[:S]->(c:C) RETURN b.id", std::vector<std::string>{"id"}},
  };
  for (const auto& [query, expected] : cases) {
    auto lowered = try_lowered(query);
    ASSERT_TRUE(lowered) << query;
    LogicalPlan plan = prune(std::move(*lowered));
    bool found = false;
    for (const LogicalPlan* p : entered_operators(plan, SubplanPolicy::kEnter)) {
      if (!p->is<Expand>() || p->as<Expand>().target_ != "b") continue;
      found = true;
      EXPECT_EQ(p->as<Expand>().target_properties_, expected) << query;
    }
    EXPECT_TRUE(found) << query << "\n" << dump_plan(plan);
  }
}

// A node named only in id() or labels() still loads every property when it is scanned (as a whole
// use would), so lookups by id are still chosen over such scans; the lookup by id then lists what
// its node needs, leaving out the "id" each Expand asks of its source.
TEST(PropertyPruningTest, LookupsByIdListWhatTheirNodeNeeds) {
  expect_after(prune, {{"MATCH (n:A) RETURN id(n)", "Project id(n) AS id(n)\n  NodeScan n:A\n"}});
  using List = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<std::string_view, List>> cases = {
      {"MATCH (a:P)-[:R]->(b) WHERE id(a) = 'a0000000-0000-4000-8000-000000000001' RETURN id(b)", std::vector<std::string>{}},
      {"MATCH (a:P) WHERE id(a) = 'a0000000-0000-4000-8000-000000000001' RETURN labels(a), a.y", std::vector<std::string>{"y"}},
      {"MATCH (a:P)-[:R]->(b) WHERE id(a) = 'a0000000-0000-4000-8000-000000000001' RETURN a.id", std::vector<std::string>{"id"}},
      {"MATCH (a:P)-[:R]->(b) WHERE id(a) = 'a0000000-0000-4000-8000-000000000001' RETURN a", std::nullopt},
  };
  for (const auto& [query, expected] : cases) {
    auto lowered = try_lowered(query);
    ASSERT_TRUE(lowered) << query;
    const LogicalPlan plan = optimize_plan(std::move(*lowered), StatisticsCatalogue{});
    const LogicalPlan* found = nullptr;
    for (const LogicalPlan* p = &plan; p && !found;) {
      if (p->is<NodeById>()) found = p;
      const std::vector<const LogicalPlan*> children = plan_children(*p);
      p = children.empty() ? nullptr : children.back();
    }
    ASSERT_TRUE(found) << query << "\n" << dump_plan(plan);
    EXPECT_EQ(found->as<NodeById>().properties_, expected) << query;
  }
}

TEST(PropertyPruningTest, ListsOnlyShrinkAcrossRounds) {
  LogicalPlan plan(NodeScan{"n", {}, std::nullopt, std::vector<std::string>{"x", "y"}});
  PropertyNeeds needs;
  need_property(needs, "n", "z");
  need_property(needs, "n", "x");
  LogicalPlan out = prune_scan_properties(std::move(plan), needs);
  EXPECT_EQ(out.as<NodeScan>().properties_, (std::vector<std::string>{"x"}));

  // A whole use after a named one wins, and a named one after a whole use adds nothing.
  PropertyNeeds all;
  need_property(all, "n", "x");
  need_all_properties(all, "n");
  need_property(all, "n", "y");
  EXPECT_TRUE(all["n"].all_);
  EXPECT_TRUE(all["n"].names_.empty());
}

TEST(PropertyPruningTest, WrittenNodesLoadEverything) {
  auto ident = [](std::string name) { return cypher::Ident{std::move(name), {0, 1}, false}; };
  Expr::Property read{Expr(Expr::Variable{ident("n")}, {0, 1}), ident("y")};
  Set set{{SetProperty{"n", "x", Expr(std::move(read), {0, 1})}},
          LogicalPlan(NodeScan{"n", {}, std::nullopt, std::nullopt})};
  LogicalPlan out = prune(LogicalPlan(std::move(set)));
  EXPECT_FALSE(out.as<Set>().input_->as<NodeScan>().properties_);
}

}  // namespace
}  // namespace korvel::plan::testing
