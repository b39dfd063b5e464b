#include "korvel/exec/query_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "korvel/base/parallel_for.h"
#include "korvel/cypher/parser.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/rows/hash_join.h"
#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {
namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr char kOverBudget[] =
    "runtime: query memory budget of 2 MiB exceeded; set KORVEL_QUERY_MEMORY_MIB to raise it";

TEST(QueryMemory, ChargesAgainstTheInnermostBudgetAndFailsPastIt) {
  // Outside a query nothing is charged and nothing fails.
  EXPECT_TRUE(charge_query_memory(std::numeric_limits<std::uint64_t>::max()).has_value());
  EXPECT_EQ(charged_query_memory(), 0u);
  {
    ScopedQueryMemory budget(2 * kMiB);
    EXPECT_TRUE(charge_query_memory(kMiB).has_value());
    EXPECT_TRUE(charge_query_memory(kMiB).has_value());  // exactly at the budget passes
    auto over = charge_query_memory(1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().display(), kOverBudget);
    release_query_memory(kMiB + 1);
    EXPECT_EQ(charged_query_memory(), kMiB);
    {
      // A subquery's own scope neither sees nor disturbs the enclosing charge.
      ScopedQueryMemory inner(kMiB);
      EXPECT_EQ(charged_query_memory(), 0u);
      EXPECT_FALSE(charge_query_memory(kMiB + 1).has_value());
    }
    EXPECT_EQ(charged_query_memory(), kMiB);
    release_query_memory(10 * kMiB);  // never below zero
    EXPECT_EQ(charged_query_memory(), 0u);
  }
  EXPECT_EQ(query_memory_budget(), 0u);
  EXPECT_GT(default_query_memory_bytes(), 0u);
}

TEST(QueryMemory, GrowingListsAreChargedAsTheyGrow) {
  ScopedQueryMemory budget(2 * kMiB);
  std::vector<core::Row> rows;
  GrowthCharge growth;
  ExecResult<void> last;
  const std::string text(200, 'x');
  while (last && rows.size() < 100000) {
    rows.push_back(core::Row{{"n", core::RuntimeValue::string(text)}});
    last = growth.update(rows);
  }
  // Each row holds over 200 bytes, so 2 MiB is passed well before 100,000 rows.
  ASSERT_FALSE(last.has_value());
  EXPECT_LT(rows.size(), 12000u);
  EXPECT_GE(estimate_rows_bytes(rows), rows.size() * 200);
}

TEST(QueryMemory, AFailedAllocationIsTheQuerysError) {
  auto refused = guard_query_allocation([]() -> ExecResult<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "runtime: query ran out of memory (an allocation of the query failed)");
  auto too_long = guard_query_allocation([]() -> ExecResult<int> {
    std::vector<std::uint64_t> v;
    v.reserve(std::numeric_limits<std::size_t>::max());
    return 1;
  });
  EXPECT_FALSE(too_long.has_value());
  EXPECT_EQ(*guard_query_allocation([]() -> ExecResult<int> { return 7; }), 7);
}

// An allocation that fails in a part of a parallel loop, on a compute pool worker or on the query's
// own thread, reaches the query's thread and becomes its error the same way; the pool keeps working.
TEST(QueryMemory, AFailedAllocationInAPartOfAParallelLoopIsTheQuerysError) {
  std::atomic<int> parts{0};
  auto refused = guard_query_allocation([&]() -> ExecResult<int> {
    base::parallel_for(64, 1, [&](std::size_t begin, std::size_t) {
      ++parts;
      if (begin % 8 == 5) throw std::bad_alloc();
    });
    return 1;
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "runtime: query ran out of memory (an allocation of the query failed)");
  EXPECT_GE(parts.load(), 6);
  std::atomic<int> after{0};
  base::parallel_for(64, 1, [&](std::size_t, std::size_t) { ++after; });
  EXPECT_EQ(after.load(), 64);
}

cypher::Expr expression(const std::string& text) {
  auto statement = cypher::parse_query("RETURN " + text);
  return statement->first.clauses.at(0).as<cypher::Clause::Return>().projection.items.at(0).expr;
}

// Rows of distinct texts of about 200 bytes under `name`: 40,000 of them, some 8 MiB of keys.
std::vector<core::Row> text_rows(const std::string& name) {
  std::vector<core::Row> rows;
  for (int i = 0; i < 40000; ++i)
    rows.push_back(core::Row{{name, core::RuntimeValue::string(std::string(200, 'x') + std::to_string(i))}});
  return rows;
}

TEST(QueryMemory, HashTablesAndSortsAreChargedWhileHeld) {
  const Params params;
  plan::HashJoin join;
  join.keys_.emplace_back(expression("x"), expression("y"));
  const std::vector<plan::GroupKey> group{{expression("x"), "x"}};
  const std::vector<plan::AggregateItem> count{{"n", plan::AggregateCall{plan::AggregateCall::Count{}}}};
  const std::vector<plan::SortKey> order{{expression("x"), true}};
  // The input rows are not charged here (the executors charge them as an operator's input): what
  // fails is what the operator builds beside them.
  const std::vector<std::pair<const char*, std::function<ExecResult<RowList>()>>> operators = {
      {"aggregate", [&] { return exec_aggregate(text_rows("x"), group, count, params); }},
      {"distinct", [&] { return distinct_rows(text_rows("x")); }},
      {"sort", [&] { return sort_rows(text_rows("x"), order, params); }},
      {"top k", [&] { return top_k_rows(text_rows("x"), order, params, 30000); }},
      {"hash join", [&] { return hash_join_rows(text_rows("x"), text_rows("y"), join, params); }},
  };
  for (const auto& [name, run] : operators) {
    {
      ScopedQueryMemory budget(2 * kMiB);
      auto over = run();
      ASSERT_FALSE(over.has_value()) << name;
      EXPECT_EQ(over.error().display(), kOverBudget) << name;
    }
    ScopedQueryMemory budget(1024 * kMiB);
    auto fits = run();
    ASSERT_TRUE(fits.has_value()) << name;
    EXPECT_EQ(fits->size(), std::string_view(name) == "top k" ? 30000u : 40000u) << name;
    EXPECT_EQ(charged_query_memory(), 0u) << name << ": given back when the operator ends";
  }
}

// Values an expression builds are charged while they are built and given back once built: past
// the budget the expression fails with the budget's text, within it nothing stays charged.
TEST(QueryMemory, ValuesAreChargedWhileTheyAreBuilt) {
  const Params params;
  const core::Row row{{"s", core::RuntimeValue::string(std::string(1 << 20, 'x'))}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      // {over the budget, within it}
      {"range(1, 100000)", "range(1, 1000)"},
      {"[x IN range(1, 20000) | [x, x, x, x]]", "[x IN range(1, 1000) | [x, x]]"},
      {"range(1, 20000) + range(1, 20000)", "range(1, 1000) + range(1, 1000)"},
      {"s + s + s", "s + 'y'"},
      {"split(s, '')", "split('a,b', ',')"},
      {"replace(s, 'x', 'xxxx')", "replace('abc', 'b', 'xx')"},
  };
  for (const auto& [over, within] : cases) {
    ScopedQueryMemory budget(2 * kMiB);
    auto failed = evaluate(expression(over), row, params);
    ASSERT_FALSE(failed.has_value()) << over;
    EXPECT_EQ(ExecError(failed.error()).display(), kOverBudget) << over;
    EXPECT_EQ(charged_query_memory(), 0u) << over << ": given back on the failure too";
    EXPECT_TRUE(evaluate(expression(within), row, params).has_value()) << within;
    EXPECT_EQ(charged_query_memory(), 0u) << within << ": given back once built";
  }
}

}  // namespace
TEST(QueryMemory, CountArraysComeBackZeroedAndKeepWithinTheirBound) {
  constexpr std::size_t kMiBWords = (1 << 20) / sizeof(std::uint64_t);
  {
    // Larger than what any other computation of this process gives back.
    std::vector<std::uint64_t> used = CountArrays::take(40 * kMiBWords);
    std::ranges::fill(used, 7);
    const std::uint64_t* memory = used.data();
    CountArrays::give(std::move(used));
    // A smaller array reuses that memory, all zeros.
    std::vector<std::uint64_t> again = CountArrays::take(40 * kMiBWords - 3);
    EXPECT_EQ(again.data(), memory);
    EXPECT_TRUE(std::ranges::all_of(again, [](std::uint64_t v) { return v == 0; }));
    CountArrays::give(std::move(again));
  }
  // Past the bound the smallest kept go first; an array larger than the bound is never kept.
  for (int i = 0; i < 10; ++i) CountArrays::give(std::vector<std::uint64_t>(16 * kMiBWords));
  EXPECT_LE(CountArrays::kept_bytes(), CountArrays::kKeptBytes);
  EXPECT_GE(CountArrays::kept_bytes(), CountArrays::kKeptBytes - 16 * (1 << 20));
  const std::uint64_t before = CountArrays::kept_bytes();
  CountArrays::give(std::vector<std::uint64_t>(CountArrays::kKeptBytes / sizeof(std::uint64_t) + 1));
  EXPECT_EQ(CountArrays::kept_bytes(), before);
  const std::vector<std::uint64_t> big = CountArrays::take(16 * kMiBWords);
  EXPECT_EQ(big.size(), 16 * kMiBWords);
  EXPECT_TRUE(std::ranges::all_of(big, [](std::uint64_t v) { return v == 0; }));
  EXPECT_EQ(CountArrays::kept_bytes(), before - 16 * (1 << 20));
  // A query that charged much hands them back with the allocator's free memory once no query has
  // run for a moment; a small one keeps them.
  {
    ScopedQueryMemory small(1ULL << 40);
    ASSERT_TRUE(charge_query_memory(kMiB).has_value());
  }
  EXPECT_FALSE(memory_release_pending());
  EXPECT_EQ(CountArrays::kept_bytes(), before - 16 * (1 << 20));
  {
    ScopedQueryMemory large(1ULL << 40);
    ASSERT_TRUE(charge_query_memory(200 * kMiB).has_value());
  }
  EXPECT_TRUE(memory_release_pending());
  EXPECT_EQ(CountArrays::kept_bytes(), before - 16 * (1 << 20));  // still there for a query right after
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (memory_release_pending() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(memory_release_pending());
  EXPECT_EQ(CountArrays::kept_bytes(), 0u);
}

}  // namespace korvel::exec
