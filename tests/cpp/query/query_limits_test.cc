// The limit scopes: a limit is visible only inside its scope, and an enclosing value comes back.
#include <gtest/gtest.h>

#include "korvel/query/query_limits.h"

namespace korvel::query {
namespace {

// Opens limit scopes and a cancel scope and reads the ambient values before, inside and after
// them. check_read_deadline is the common probe: it succeeds while nothing is installed, and fails
// on a passed deadline or a raised cancel flag. Nested scopes show that the inner value hides the
// outer one only for its own run.
TEST(QueryLimits, ScopesInstallAndRestoreTheirSlots) {
  EXPECT_FALSE(read::current_row_cap());
  EXPECT_FALSE(read::current_read_deadline());
  EXPECT_TRUE(read::check_read_deadline().has_value());
  // One second in the past, so the deadline has expired at the first check and the test need not
  // wait.
  const auto past = read::ReadClock::now() - std::chrono::seconds(1);
  run_within_limits(QueryLimits{past, 10}, [&] {
    EXPECT_EQ(read::current_row_cap(), 10u);
    const auto r = read::check_read_deadline();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().display(), "read query exceeded its deadline");
    }
    run_within_limits(QueryLimits{std::nullopt, 3}, [] { EXPECT_EQ(read::current_row_cap(), 3u); });
    EXPECT_EQ(read::current_row_cap(), 10u);
    return 0;
  });
  EXPECT_FALSE(read::current_row_cap());
  EXPECT_TRUE(read::check_read_deadline().has_value());
  // No limits: no scope, the slots stay empty.
  run_within_limits(QueryLimits{}, [] { EXPECT_FALSE(read::current_row_cap() || read::current_read_deadline()); });
}

TEST(QueryLimits, ACancelledQueryFailsAtItsNextCheck) {
  std::atomic<bool> cancel{false};
  {
    const read::ScopedQueryCancel scope(&cancel);
    EXPECT_TRUE(read::check_read_deadline().has_value());
    // The scope was given a pointer to the flag, so raising it now is seen by the next check.
    cancel = true;
    EXPECT_FALSE(read::check_read_deadline().has_value());
  }
  EXPECT_FALSE(read::query_cancelled());
  EXPECT_TRUE(read::check_read_deadline().has_value());
}

}  // namespace
}  // namespace korvel::query
