/*
 * Checks that guard_allocation turns a failed allocation inside the callable it runs into a
 * runtime error naming the procedure, and that an ordinary result comes back unchanged.
 */
#include "korvel/procedures/allocation_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::procedures {
namespace {

TEST(AllocationGuard, RefusedAllocationBecomesRuntimeError) {
  auto refused = guard_allocation("algo.fastRP", []() -> exec::ExecResult<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), exec::ExecError::runtime("procedure `algo.fastRP` could not allocate its working memory"));
  // A size beyond what a vector can hold is refused the same way.
  auto too_long = guard_allocation("algo.louvain", []() -> exec::ExecResult<int> {
    std::vector<double> v;
    // reserve compares the size with max_size() before allocating and throws std::length_error,
    // not std::bad_alloc, so the guard has to handle both types.
    v.reserve(v.max_size() + 1);
    return 1;
  });
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), exec::ExecError::runtime("procedure `algo.louvain` could not allocate its working memory"));
  EXPECT_EQ(guard_allocation("algo.wcc", []() -> exec::ExecResult<int> { return 7; }), 7);
}

}  // namespace
}  // namespace korvel::procedures
