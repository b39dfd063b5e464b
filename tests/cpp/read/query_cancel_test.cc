// The cancel flag of a running query counts wherever the deadline does.
#include <gtest/gtest.h>

#include "korvel/read/read_deadline.h"

namespace korvel::read {
namespace {

TEST(QueryCancel, ACancelledQueryFailsAtItsNextCheck) {
  std::atomic<bool> cancel{false};
  {
    const ScopedQueryCancel scope(&cancel);
    EXPECT_TRUE(check_read_deadline().has_value());
    cancel = true;
    EXPECT_TRUE(read_deadline_reached());
    const auto r = check_read_deadline();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "read query exceeded its deadline");
    {
      const ScopedQueryCancel inner(nullptr);  // another query's code on this thread
      EXPECT_FALSE(read_deadline_reached());
    }
    EXPECT_TRUE(query_cancelled());
  }
  EXPECT_FALSE(query_cancelled());
  EXPECT_TRUE(check_read_deadline().has_value());
}

}  // namespace
}  // namespace korvel::read
