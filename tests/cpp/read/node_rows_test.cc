/*
 * Checks how RowPropertyDecoder turns one row of a record batch into a property map. A small batch
 * is built by hand with a typed column for `age`, a JSON overflow column and no column for `gone`.
 * Its columns are located once through NodeBatchColumns, and a new decoder is then made over them
 * for each set of options. The expected maps show which source wins and what each option leaves
 * out.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "korvel/read/node_rows.h"
#include "korvel/table/node_schema.h"

namespace korvel::read {
namespace {

using core::PropertyValue;

template <class Builder, class T>
std::shared_ptr<arrow::Array> array_of(Builder builder, const std::vector<std::optional<T>>& cells) {
  // A cell without a value becomes an Arrow null, so the array keeps one slot per entry and its
  // length matches the batch's row count.
  for (const auto& cell : cells) EXPECT_TRUE((cell ? builder.Append(*cell) : builder.AppendNull()).ok());
  return *builder.Finish();
}

// Two rows of a table declaring `age` (typed) and `gone` (no column), with an overflow object per row.
std::shared_ptr<arrow::RecordBatch> two_rows() {
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  for (std::uint8_t i = 1; i <= 2; ++i) EXPECT_TRUE(ids.Append(std::string(16, static_cast<char>(i))).ok());
  auto field = [](std::string_view name, std::shared_ptr<arrow::DataType> type) {
    return arrow::field(std::string(name), std::move(type));
  };
  auto schema = arrow::schema({field(table::kNodeIdColumn, arrow::fixed_size_binary(16)),
                               field(table::kTombstoneColumn, arrow::boolean()), field(table::kLsnColumn, arrow::uint64()),
                               field(table::kSchemaVersionColumn, arrow::uint64()),
                               field(table::kOverflowColumn, arrow::utf8()),
                               field(table::property_column_name("age"), arrow::int64())});
  // Arrays pair with schema fields by position, so both lists must keep the same order. Row 0
  // holds age 1 in its typed column and age 2 in its overflow; row 1 holds age 3 and a null
  // overflow cell.
  return arrow::RecordBatch::Make(
      schema, 2,
      {*ids.Finish(), array_of(arrow::BooleanBuilder(), std::vector<std::optional<bool>>{false, false}),
       array_of(arrow::UInt64Builder(), std::vector<std::optional<std::uint64_t>>{1, 2}),
       array_of(arrow::UInt64Builder(), std::vector<std::optional<std::uint64_t>>{1, 1}),
       array_of(arrow::StringBuilder(), std::vector<std::optional<std::string>>{R"({"age":2,"z":true})", std::nullopt}),
       array_of(arrow::Int64Builder(), std::vector<std::optional<std::int64_t>>{1, 3})});
}

TEST(RowPropertyDecoder, OverflowWinsOverTypedColumnsAndProjectionFiltersBoth) {
  const auto batch = two_rows();
  const core::LabelDef def{"P",
                           {core::PropertyDefRepr{"age", core::DataType::of(core::DataTypeKind::Int64)},
                            core::PropertyDefRepr{"gone", core::DataType::of(core::DataTypeKind::Int64)}}};
  auto columns = NodeBatchColumns::find(*batch, NodeBatchColumns::Order::SchemaVersionFirst);
  ASSERT_TRUE(columns.has_value()) << columns.error().display();
  using Map = core::PropertyMap;
  struct Case {
    const char* what;
    RowPropertyOptions options;
    Map row0, row1;
  };
  // Row 0 tells the sources apart: age is 2 when the overflow is read and 1 when it is skipped,
  // which also drops z.
  const std::vector<Case> cases = {
      {"all", {}, Map{{"age", PropertyValue::i64(2)}, {"z", PropertyValue::boolean(true)}},
       Map{{"age", PropertyValue::i64(3)}}},
      {"only z", {.admits = [](std::string_view n) { return n == "z"; }}, Map{{"z", PropertyValue::boolean(true)}}, Map{}},
      {"only age", {.admits = [](std::string_view n) { return n == "age"; }}, Map{{"age", PropertyValue::i64(2)}},
       Map{{"age", PropertyValue::i64(3)}}},
      {"overflow skipped", {.skip_overflow = true}, Map{{"age", PropertyValue::i64(1)}}, Map{{"age", PropertyValue::i64(3)}}},
  };
  for (const auto& c : cases) {
    const RowPropertyDecoder decoder(*batch, *columns, def, c.options);
    auto row0 = decoder.decode(0), row1 = decoder.decode(1);
    ASSERT_TRUE(row0 && row1) << c.what;
    EXPECT_EQ(*row0, c.row0) << c.what;
    EXPECT_EQ(*row1, c.row1) << c.what;
  }
  // The runs above passed over the absent `gone` column silently; this option turns the same gap
  // into an invariant error.
  RowPropertyOptions strict;
  strict.missing_column_is_error = true;
  auto missing = RowPropertyDecoder(*batch, *columns, def, strict).decode(0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), core::StorageError::invariant("missing column " + table::property_column_name("gone")).display());
}

}  // namespace
}  // namespace korvel::read
