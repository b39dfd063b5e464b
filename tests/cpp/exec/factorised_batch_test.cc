// The factorised batch: rows as paths to the root, the nearest binding winning, and the cross
// product with its row-cap test, order and name clashes.
#include <gtest/gtest.h>

#include <limits>

#include "korvel/exec/factorised/factorised_batch.h"
#include "korvel/exec/query_limits.h"

namespace korvel::exec {
namespace {

using core::Row;
using core::RuntimeValue;

Row row_of(std::initializer_list<std::pair<const char*, std::int64_t>> cells) {
  Row row;
  for (const auto& [name, value] : cells) row.emplace(name, RuntimeValue::integer(value));
  return row;
}

FactorizedBatch batch_of(RowList rows) {
  auto batch = factor_from_rows(std::move(rows));
  EXPECT_TRUE(batch.has_value());
  return std::move(*batch);
}

// Each cell ends in a space and rows are joined by " | ", so expected strings show two spaces
// before a bar. The separator depends on whether anything has been written yet, so leading rows
// without bindings leave no trace: no rows and one empty row both print as "". Tests that must
// tell these apart compare the rows directly.
std::string text(const RowList& rows) {
  std::string out;
  for (const Row& row : rows) {
    out += out.empty() ? "" : " | ";
    for (const auto& [name, value] : row) out += name + "=" + value.debug() + " ";
  }
  return out;
}

TEST(FactorisedBatch, RowsConvertBothWays) {
  const FactorizedBatch unit = factor_unit();
  // The parentheses matter: RowList(1) is one row with no bindings, not an empty list.
  EXPECT_EQ(factor_to_rows(unit).value(), RowList(1));
  const FactorizedBatch none = batch_of({});
  // Even without rows the batch holds its root node, so the nodes of converted rows start at index
  // 1.
  EXPECT_EQ(none.nodes_.size(), 1u);
  EXPECT_TRUE(factor_to_rows(none).value().empty());
  const RowList rows{row_of({{"a", 1}, {"b", 2}}), row_of({{"a", 3}}), Row{}};
  const FactorizedBatch batch = batch_of(rows);
  EXPECT_EQ(factor_to_rows(batch).value(), rows);
  // One shared string per name across the nodes.
  EXPECT_EQ(batch.nodes_[1].columns_[0].name_.get(), batch.nodes_[2].columns_[0].name_.get());
}

TEST(FactorisedBatch, TheNearestBindingWins) {
  // The only row becomes node 1, which is the parent given to the child below.
  FactorizedBatch batch = batch_of({row_of({{"x", 1}, {"y", 2}})});
  // x is bound three times on the child's path. The first column of the nearest node wins, so 9
  // hides both the 8 beside it and the 1 in the parent, while y is still found in the parent.
  auto child = append_factor_node(batch, 1, {FactorColumn{shared_name("x"), RuntimeValue::integer(9)},
                                             FactorColumn{shared_name("x"), RuntimeValue::integer(8)}});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(text({factor_row_to_map(batch.nodes_, *child)}), "x=Integer(9) y=Integer(2) ");
  EXPECT_EQ(factor_lookup(batch.nodes_, *child, "x")->debug(), "Integer(9)");
  EXPECT_EQ(factor_lookup(batch.nodes_, *child, "y")->debug(), "Integer(2)");
  // An unbound name gives a null pointer, which callers must check before dereferencing.
  EXPECT_EQ(factor_lookup(batch.nodes_, *child, "z"), nullptr);
  // Materialised as partial rows, only the asked names that the path binds appear.
  batch.selection_ = {*child, 1};
  EXPECT_EQ(text(factor_partial_rows(batch, {"x", "z"}).value()), "x=Integer(9)  | x=Integer(1) ");
}

TEST(FactorisedBatch, CrossProductIsLeftMajorAndKeepsTheLeftValueOnAClash) {
  // Two left rows and three right rows give six pairs. The right x of 0 loses to the left 10 and
  // 20, and where the right row has no x the left one is still found on the path.
  auto product = flatten_factors(batch_of({row_of({{"l", 1}, {"x", 10}}), row_of({{"l", 2}, {"x", 20}})}),
                                 batch_of({row_of({{"r", 1}, {"x", 0}}), row_of({{"r", 2}}), row_of({{"r", 3}})}));
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ(text(factor_to_rows(*product).value()),
            "l=Integer(1) r=Integer(1) x=Integer(10)  | l=Integer(1) r=Integer(2) x=Integer(10)  | "
            "l=Integer(1) r=Integer(3) x=Integer(10)  | l=Integer(2) r=Integer(1) x=Integer(20)  | "
            "l=Integer(2) r=Integer(2) x=Integer(20)  | l=Integer(2) r=Integer(3) x=Integer(20) ");
  // The left rows are stored once, under the new nodes.
  EXPECT_EQ(product->nodes_.size(), 3u + 6u);
}

TEST(FactorisedBatch, CrossProductRowCap) {
  auto rows = [](int n) {
    RowList out;
    for (int i = 0; i < n; ++i) out.push_back(row_of({{"i", i}}));
    return out;
  };
  {
    // An empty side builds nothing and is not tested against the cap.
    ScopedRowCap cap(0);
    auto empty = flatten_factors(batch_of(rows(3)), batch_of({}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->selection_.empty());
    EXPECT_TRUE(flatten_factors(batch_of({}), batch_of(rows(3))).has_value());
  }
  // The cap is inclusive: 2 x 3 = 6 rows pass, while 7 x 1 = 7 are refused.
  ScopedRowCap cap(6);
  EXPECT_TRUE(flatten_factors(batch_of(rows(2)), batch_of(rows(3))).has_value());
  auto over = flatten_factors(batch_of(rows(7)), batch_of(rows(1)));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "query exceeded the configured row cap of 6");
}

TEST(FactorisedBatch, IndicesStayWithinThirtyTwoBits) {
  EXPECT_TRUE(check_factor_capacity(0, kMaxFactorEntries).has_value());
  EXPECT_TRUE(check_factor_capacity(kMaxFactorEntries - 1, 1).has_value());
  // The first two pairs exceed the limit by one, with the large value on either side; in the last,
  // the count alone is too large although nothing is added.
  for (auto [count, extra] : {std::pair{kMaxFactorEntries, std::uint64_t{1}}, std::pair{std::uint64_t{1}, kMaxFactorEntries},
                              std::pair{std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0}}}) {
    auto r = check_factor_capacity(count, extra);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<ExecError::Runtime>());
  }
}

TEST(FactorisedBatch, PagesOfTheSelection) {
  const FactorizedBatch batch = batch_of({row_of({{"i", 0}}), row_of({{"i", 1}}), row_of({{"i", 2}})});
  // Offset 1 leaves two rows, so a limit of 5 is cut to what remains.
  EXPECT_EQ(text(factor_page_rows(batch, 1, 5)), "i=Integer(1)  | i=Integer(2) ");
  EXPECT_EQ(text(factor_page_rows(batch, 0, 1)), "i=Integer(0) ");
  EXPECT_TRUE(factor_page_rows(batch, 3, 1).empty());
  // This offset plus the limit of 1 would wrap to 0 in 64 bits; the page must still come out
  // empty.
  EXPECT_TRUE(factor_page_rows(batch, std::numeric_limits<std::uint64_t>::max(), 1).empty());
}

}  // namespace
}  // namespace korvel::exec
