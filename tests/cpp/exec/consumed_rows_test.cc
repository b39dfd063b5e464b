#include "korvel/exec/consumed_rows.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::exec {
namespace {

std::vector<core::Row> rows_of(std::size_t n) {
  return std::vector<core::Row>(n, core::Row{{"n", core::RuntimeValue::integer(1)}});
}

TEST(ConsumedRows, TheInstalledKeeperHoldsListsUpToItsRowLimit) {
  release_consumed(rows_of(3));  // no keeper: freed at once
  ConsumedRows outer;
  ConsumedRows inner;
  {
    const ScopedConsumedRows keep(outer);
    release_consumed(rows_of(3));
    release_consumed({});  // nothing to keep
    {
      const ScopedConsumedRows nested(inner);
      release_consumed(rows_of(2));
    }
    release_consumed(rows_of(1 << 16));  // past the limit with what is kept: freed at once
    release_consumed(rows_of((1 << 16) - 3));  // exactly up to it
  }
  release_consumed(rows_of(1));  // the keeper is gone again
  EXPECT_EQ(inner.lists.size(), 1u);
  EXPECT_EQ(inner.rows, 2u);
  ASSERT_EQ(outer.lists.size(), 2u);
  EXPECT_EQ(outer.lists[0].size(), 3u);
  EXPECT_EQ(outer.rows, std::size_t{1} << 16);
}

}  // namespace
}  // namespace korvel::exec
