// The searches keep what they derive from flushed tables in the reader's cache set: answers must
// follow every commit and flush, and the cache holds no more than its budget.
#include <gtest/gtest.h>

#include <functional>

#include "korvel/read/cache_set.h"
#include "search_world.h"

namespace korvel::procedures {
namespace {

using core::PropertyValue;
using testing::SearchWorld;

PropertyValue vec(std::vector<float> v) { return PropertyValue::vec(std::move(v)); }

const std::string kVector =
    "CALL search.vector({label: 'Doc', property: 'v', query: [1, 0], metric: 'dot', k: 3}) "
    "YIELD node, score RETURN node, score";

// The same history read without caches, through a cache of ample budget and through one too
// small to hold anything: the answers after each step are the same.
TEST(SearchCacheTest, VectorAnswersFollowCommitsAndFlushesWhateverTheBudget) {
  struct Run {
    std::uint64_t budget;  // 0: no cache set at all
    std::vector<std::string> answers;
    std::shared_ptr<read::CacheSet> caches;
  };
  std::vector<Run> runs{{0, {}, nullptr}, {1 << 24, {}, nullptr}, {64, {}, nullptr}};
  for (Run& run : runs) {
    SearchWorld world;
    if (run.budget) {
      run.caches = read::CacheSet::build(run.budget, 1 << 20);
      world.use_caches(run.caches);
    }
    for (std::uint8_t n = 1; n <= 6; ++n) world.node(n, "Doc", {{"v", vec({static_cast<float>(n), 1})}});
    world.node(7, "Other", {{"v", vec({100, 0})}});
    world.flush();
    run.answers.push_back(world.run(kVector));
    run.answers.push_back(world.run(kVector));
    world.node(2, "Doc", {{"v", vec({50, 0})}});  // over a flushed row
    world.commit();
    run.answers.push_back(world.run(kVector));
    world.tombstone(6);
    world.node(7, "Doc", {{"v", vec({40, 0})}});  // takes the label
    world.commit();
    run.answers.push_back(world.run(kVector));
    world.flush();
    run.answers.push_back(world.run(kVector));
    world.tombstone(2);
    world.commit();
    run.answers.push_back(world.run(kVector));
    world.node(9, "Doc", {{"v", PropertyValue::str("abc")}});  // a table holding a value that is no vector
    world.flush();
    run.answers.push_back(world.run(kVector));
  }
  const std::vector<std::string> expected{
      "n6 6.000000, n5 5.000000, n4 4.000000", "n6 6.000000, n5 5.000000, n4 4.000000",
      "n2 50.000000, n6 6.000000, n5 5.000000", "n2 50.000000, n7 40.000000, n5 5.000000",
      "n2 50.000000, n7 40.000000, n5 5.000000", "n7 40.000000, n5 5.000000, n4 4.000000",
      "error: EvalError: vector requires vectors; got STRING at [0..0)"};
  EXPECT_EQ(runs[0].answers, expected);
  EXPECT_EQ(runs[1].answers, expected);
  EXPECT_EQ(runs[2].answers, expected);
  EXPECT_GT(runs[1].caches->derived().size(), 0u);
  EXPECT_GT(runs[1].caches->derived().hits(), 0u);
  EXPECT_LE(runs[1].caches->derived().usage(), runs[1].caches->derived().budget());
  EXPECT_EQ(runs[2].caches->derived().size(), 0u);
  EXPECT_EQ(runs[2].caches->derived().usage(), 0u);
}

// Runs `steps` against a world without caches, one with an ample budget and one with a budget too
// small for anything, and expects the same answers from all three; returns the ample cache set.
std::shared_ptr<read::CacheSet> same_answers_whatever_the_budget(
    const std::function<void(SearchWorld&, std::vector<std::string>&)>& steps) {
  std::vector<std::vector<std::string>> answers;
  std::shared_ptr<read::CacheSet> ample;
  for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1} << 24, std::uint64_t{64}}) {
    SearchWorld world;
    std::shared_ptr<read::CacheSet> caches;
    if (budget) {
      caches = read::CacheSet::build(budget, 1 << 20);
      world.use_caches(caches);
    }
    steps(world, answers.emplace_back());
    if (budget == 64) {
      EXPECT_EQ(caches->derived().size(), 0u);
      EXPECT_EQ(caches->derived().usage(), 0u);
    } else if (budget) {
      ample = caches;
      EXPECT_LE(caches->derived().usage(), caches->derived().budget());
    }
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[0], answers[2]);
  return ample;
}

TEST(SearchCacheTest, Bm25AnswersFollowCommitsAndFlushesWhateverTheBudget) {
  const std::string call =
      "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'graph \"quick fox\" data*'}) "
      "YIELD node, score RETURN node, score";
  auto text = [](const char* body) { return core::PropertyMap{{"body", PropertyValue::str(body)}}; };
  auto caches = same_answers_whatever_the_budget([&](SearchWorld& world, std::vector<std::string>& out) {
    world.node(1, "Doc", text("graph quick fox"));
    world.node(2, "Doc", text("graph graph database"));
    world.node(3, "Doc", text("quick fox data"));
    world.node(4, "Other", text("graph quick fox"));
    world.flush();
    out.push_back(world.run(call));
    out.push_back(world.run(call));
    world.node(2, "Doc", text("quick fox datasets graph"));  // over a flushed row
    world.node(5, "Doc", text("unrelated words"));           // counts in the corpus only
    world.commit();
    out.push_back(world.run(call));
    world.tombstone(1);
    world.flush();
    out.push_back(world.run(call));
    world.node(4, "Doc", text("graph quick fox"));  // takes the label
    world.commit();
    out.push_back(world.run(call));
  });
  EXPECT_GT(caches->derived().hits(), 0u);
}

// Kept projections, with the memtable laid over them or not, answer as fresh builds across commits,
// flushes and a deleted node.
TEST(SearchCacheTest, KeptProjectionsAnswerAsFreshBuildsAcrossCommitsAndFlushes) {
  const std::string call = "CALL algo.wcc() YIELD node_id, component RETURN node_id, component";
  const std::string triangles = "CALL algo.triangle_count() YIELD node_id, triangles RETURN node_id, triangles";
  auto caches = same_answers_whatever_the_budget([&](SearchWorld& world, std::vector<std::string>& out) {
    for (std::uint8_t n = 1; n <= 5; ++n) world.node(n, "Doc", {});
    world.edge(1, 2);
    world.edge(3, 4);
    world.flush();
    out.push_back(world.run(call));
    out.push_back(world.run(call));
    world.edge(2, 3);
    world.edge(3, 1);
    world.commit();
    out.push_back(world.run(call));
    out.push_back(world.run(triangles));
    world.flush();
    out.push_back(world.run(triangles));
    out.push_back(world.run(call));
    world.tombstone(3);
    world.commit();
    out.push_back(world.run(call));
  });
  EXPECT_GT(caches->derived().hits(), 0u);
}

}  // namespace
}  // namespace korvel::procedures
