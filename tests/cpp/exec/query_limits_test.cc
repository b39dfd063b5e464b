/*
 * Checks the limits a query runs under: a deadline, a row cap and a flag for general operators. A
 * scope object installs them for the current thread and puts the enclosing values back when it
 * ends, so the tests read them before, inside and after nested scopes. Work handed to another
 * thread starts without them and has to install a copy captured on the query's thread.
 */
#include "korvel/exec/query_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

namespace korvel::exec {
namespace {

using read::ReadClock;
using std::chrono::hours;

TEST(QueryLimits, NoScopeMeansNoLimit) {
  EXPECT_EQ(current_query_limits(), QueryLimits{});
  EXPECT_FALSE(deadline_exceeded());
  EXPECT_TRUE(check_deadline().has_value());
  EXPECT_TRUE(check_row_cap(std::numeric_limits<std::uint64_t>::max()).has_value());
  // The product, 2^80, does not fit in 64 bits, yet it passes because there is no cap to hold it
  // against.
  EXPECT_TRUE(check_cross_product_cap(1ULL << 40, 1ULL << 40).has_value());
  // Absent limits enter no scope, so they leave nothing behind either.
  { ScopedQueryLimits none(QueryLimits{}); }
  EXPECT_EQ(current_query_limits(), QueryLimits{});
}

TEST(QueryLimits, DeadlineIsTheReadDeadline) {
  const auto now = ReadClock::now();
  {
    ScopedQueryLimits limits(QueryLimits{now, std::nullopt});
    // Reached at the instant itself; executors and storage fetches see the same deadline.
    EXPECT_TRUE(deadline_exceeded());
    // Both checks read the one deadline but word their errors differently.
    EXPECT_EQ(check_deadline().error().display(), "query exceeded the configured timeout");
    EXPECT_EQ(read::check_read_deadline().error().display(), "read query exceeded its deadline");
  }
  EXPECT_FALSE(deadline_exceeded());
  ScopedQueryLimits later(QueryLimits{now + hours(1), std::nullopt});
  EXPECT_FALSE(deadline_exceeded());
  EXPECT_TRUE(read::check_read_deadline().has_value());
}

TEST(QueryLimits, RowCapPassesAtTheCapAndFailsAbove) {
  ScopedQueryLimits limits(QueryLimits{std::nullopt, 10});
  EXPECT_TRUE(check_row_cap(10).has_value());
  EXPECT_EQ(check_row_cap(11).error().display(), "query exceeded the configured row cap of 10");
  // Replaces the cap of 10 until the test ends. 999 * 1000 = 999,000 fits under it, while 1000 *
  // 1000 is one row too many.
  ScopedRowCap product_cap(999'999);
  EXPECT_TRUE(check_cross_product_cap(999, 1000).has_value());
  EXPECT_EQ(check_cross_product_cap(1000, 1000).error(), ExecError::row_cap_exceeded(999'999));
  // The product saturates instead of wrapping to a small number.
  EXPECT_FALSE(check_cross_product_cap(1ULL << 32, 1ULL << 32).has_value());
}

TEST(QueryLimits, NestedScopesRestoreTheEnclosingValues) {
  const auto outer_deadline = ReadClock::now() + hours(2);
  ScopedQueryLimits outer(QueryLimits{outer_deadline, 5});
  {
    // An absent limit inherits the enclosing one, so the outer deadline stays. A present one
    // replaces it, even when looser: 7 takes over from 5.
    ScopedQueryLimits inner(QueryLimits{std::nullopt, 7});
    EXPECT_EQ(current_query_limits(), (QueryLimits{outer_deadline, 7}));
    {
      ScopedQueryLimits innermost(QueryLimits{ReadClock::now() - hours(1), std::nullopt});
      EXPECT_TRUE(deadline_exceeded());
      EXPECT_EQ(current_row_cap(), 7u);
    }
    EXPECT_FALSE(deadline_exceeded());
  }
  EXPECT_EQ(current_query_limits(), (QueryLimits{outer_deadline, 5}));
}

TEST(QueryLimits, SlotsArePerThreadAndPoolTasksReinstallThem) {
  ScopedQueryLimits limits(QueryLimits{ReadClock::now() - hours(1), 3});
  const QueryLimits captured = current_query_limits();
  QueryLimits seen_bare;
  QueryLimits seen_installed;
  std::thread worker([&] {
    // Read before the scope below is entered, so it shows what a new thread starts with.
    seen_bare = current_query_limits();
    ScopedQueryLimits again(captured);
    seen_installed = current_query_limits();
  });
  // The worker writes to locals of this test, so they may be read only after the join.
  worker.join();
  EXPECT_EQ(seen_bare, QueryLimits{});
  EXPECT_EQ(seen_installed, captured);
}

TEST(QueryLimits, TheGeneralOnlyFlagTravelsWithTheLimits) {
  EXPECT_FALSE(general_operators_only());
  QueryLimits captured;
  {
    const read::ScopedGeneralOnly general(true);
    EXPECT_TRUE(general_operators_only());
    // The copy is taken while the flag is set and outlives that scope, so the worker can still
    // install it after this thread has dropped the flag.
    captured = current_query_limits();
    EXPECT_TRUE(captured.general_only_);
  }
  EXPECT_FALSE(general_operators_only());
  // Both start at the opposite of the expected value, so a worker that wrote nothing would fail
  // the test.
  bool seen_bare = true;
  bool seen_installed = false;
  std::thread worker([&] {
    seen_bare = general_operators_only();
    ScopedQueryLimits again(captured);
    seen_installed = general_operators_only();
  });
  worker.join();
  EXPECT_FALSE(seen_bare);
  EXPECT_TRUE(seen_installed);
}

}  // namespace
}  // namespace korvel::exec
