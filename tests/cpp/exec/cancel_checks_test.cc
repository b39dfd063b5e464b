// The long loops of the executors stop at a cancel (or passed deadline) as the query's timeout;
// with the flag down they run as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>
#include <vector>

#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/rows/hash_join.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/walker_operators.h"
#include "walker_fixture.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

RowList numbered_rows(std::size_t n) {
  RowList rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back(core::Row{{"x", RuntimeValue::integer(static_cast<std::int64_t>(i % 7))}});
  return rows;
}

// Whether the result is the timeout error, "ok" otherwise.
template <class T>
std::string outcome(const ExecResult<T>& r) {
  return r ? "ok" : r.error().display();
}

std::string eval_outcome(const char* text) {
  auto value = evaluate(testing::expr_of(text), core::Row{{"xs", RuntimeValue::list({RuntimeValue::integer(1)})}}, {});
  return value ? "ok" : ExecError(std::move(value).error()).display();
}

TEST(CancelChecks, LongLoopsStopAtACancel) {
  for (bool cancelled : {false, true}) {
    std::atomic<bool> flag{cancelled};
    const read::ScopedQueryCancel scope(&flag);
    const std::string want = cancelled ? "query exceeded the configured timeout" : "ok";
    const std::vector<plan::SortKey> keys{{testing::expr_of("x"), true}};
    EXPECT_EQ(outcome(sort_rows(numbered_rows(10), keys, {})), want);
    EXPECT_EQ(outcome(top_n_rows(numbered_rows(10), keys, {}, 0, 2)), want);
    EXPECT_EQ(outcome(distinct_rows(numbered_rows(10))), want);
    EXPECT_EQ(outcome(union_rows(numbered_rows(3), numbered_rows(3), false)), want);
    EXPECT_EQ(outcome(hash_join_rows(numbered_rows(3), numbered_rows(3), plan::HashJoin{}, {})), want);
    for (const char* text : {"[x IN xs WHERE x > 0 | x + 1]", "all(x IN xs WHERE x > 0)", "any(x IN xs WHERE x > 0)",
                             "range(1, 10)"})
      EXPECT_EQ(eval_outcome(text), want) << text;
  }
}

// Sorting in runs merged pairwise keeps the standard stable order, across several runs and ties.
TEST(CancelChecks, StoppableSortIsTheStableSort) {
  std::mt19937 gen(7);
  for (std::size_t n : {0u, 1u, 1000u, (1u << 14) + 1, 100000u}) {
    std::vector<std::pair<int, std::size_t>> items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(static_cast<int>(gen() % 50), i);
    auto want = items;
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(want.begin(), want.end(), by_key);
    ASSERT_TRUE(stoppable_stable_sort(items.begin(), items.end(), by_key).has_value());
    EXPECT_EQ(items, want) << n;
  }
}

}  // namespace
}  // namespace korvel::exec
