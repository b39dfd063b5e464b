// Reciprocal-rank and linear fusion on hand-computed examples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/procedures/fusion.h"
#include "search_world.h"

namespace korvel::procedures {
namespace {

using testing::doc_id;

const core::NodeId a = doc_id(1), b = doc_id(2), c = doc_id(3), d = doc_id(4);

TEST(FusionTest, ReciprocalRankUsesPositionsOnly) {
  const ScoredIds expected{{b, 1.0 / 62 + 1.0 / 61}, {a, 1.0 / 61}, {c, 1.0 / 62}};
  EXPECT_EQ(fuse_rrf({{a, 0.9}, {b, 0.1}}, {{b, 7.0}, {c, 3.0}}, 60.0), expected);
  EXPECT_EQ(fuse_rrf({{a, -5.0}, {b, -50.0}}, {{b, 1e9}, {c, 0.0}}, 60.0), expected);
  // Only the sparse leg: 1 / (rank + rrf_k) of its ranks.
  EXPECT_EQ(fuse_rrf({}, {{c, 2.0}, {a, 1.0}}, 1.5), (ScoredIds{{c, 1.0 / 2.5}, {a, 1.0 / 3.5}}));
  EXPECT_TRUE(fuse_rrf({}, {}, 60.0).empty());
}

TEST(FusionTest, LinearNormalisesEachListBetweenItsEnds) {
  const ScoredIds dense{{a, 0.75}, {b, 0.5}, {c, 0.25}};
  const ScoredIds sparse{{c, 8.0}, {d, 4.0}};
  // a = 0.5, c = 0 + 0.5 (tied with a, id order), b = 0.25, d = 0 (kept).
  EXPECT_EQ(fuse_linear(dense, sparse, {0.5, 0.5}), (ScoredIds{{a, 0.5}, {c, 0.5}, {b, 0.25}, {d, 0.0}}));
  // alpha 1: the sparse leg adds nothing, its nodes stay with 0.
  EXPECT_EQ(fuse_linear(dense, sparse, {1.0, 0.0}), (ScoredIds{{a, 1.0}, {b, 0.5}, {c, 0.0}, {d, 0.0}}));
  // Ascending scores (euclidean distances) normalise the same way: the first entry gets 1.
  EXPECT_EQ(fuse_linear({{b, 1.0}, {a, 3.0}}, {}, {1.0, 0.0}), (ScoredIds{{b, 1.0}, {a, 0.0}}));
  // One entry, or equal ends: every entry 1.
  EXPECT_EQ(fuse_linear({{b, 0.3}}, {{a, 2.0}, {c, 2.0}}, {0.25, 0.75}),
            (ScoredIds{{a, 0.75}, {c, 0.75}, {b, 0.25}}));
}

TEST(FusionTest, SortUsesTheTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const ScoredIds fused = sort_fused({{a, -0.0}, {b, inf}, {c, nan}, {d, 0.0}});
  ASSERT_EQ(fused.size(), 4u);
  EXPECT_EQ(fused[0].first, c);
  EXPECT_EQ(fused[1].first, b);
  EXPECT_EQ(fused[2].first, d);
  EXPECT_EQ(fused[3].first, a);
}

}  // namespace
}  // namespace korvel::procedures
