// The searches keep what they derive from flushed tables in the reader's cache set: answers must
// follow every commit and flush, and the cache holds no more than its budget.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvel::procedures
