/*
 * Checks how an Arrow record batch becomes node or edge properties, in three steps: the id column
 * is found and its type checked, column names are screened for collisions to give the list of
 * property columns, and one row of those columns is converted to a PropertyMap. The batches are
 * built in memory from JSON text, so no Parquet file is involved. Refusals are compared by their
 * full text, so rewording a message in the loader breaks these tests. The conversion tests go
 * through convert_all, which leaves out the collision step and so can pass in columns that step
 * would refuse.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "korvel/storage/parquet_load_input.h"
#include "parquet_load_fixture.h"
#include "writer_test_support.h"

namespace korvel::storage {
namespace {

using core::PropertyMap;
using core::PropertyValue;
using testing::batch_of;
using testing::ColumnSpec;

// One row holding sixteen ASCII characters, the exact width of fixed_size_binary(16). Columns
// placed beside it in a batch need one row as well.
const std::string kId = R"(["aaaaaaaaaaaaaaaa"])";

// Gives the bare message, without the "invariant violation: " prefix that display() adds. Another
// kind of error yields a marked text that matches no expected message, so the comparison fails and
// prints the real error instead of dereferencing null.
std::string invariant_message(const core::StorageError& e) {
  const auto* inv = e.get_if<core::StorageError::Invariant>();
  return inv ? inv->message_ : "not an invariant: " + e.display();
}

TEST(ParquetLoadInput, IdColumnChecks) {
  struct Case {
    const char* what;
    std::vector<ColumnSpec> columns;
    std::string error;  // empty: accepted
  };
  // Type and width are refused with different messages: Utf8 and Binary fail on their type, while
  // an 8-byte FixedSizeBinary has the right type and fails on its width.
  const std::vector<Case> cases = {
      {"missing", {{"id", arrow::fixed_size_binary(16), kId}}, "parquet schema is missing required 'node_id' column"},
      {"utf8", {{"node_id", arrow::utf8(), R"(["x"])"}}, "'node_id' column must be FixedSizeBinary(16), got Utf8"},
      {"binary", {{"node_id", arrow::binary(), R"(["x"])"}}, "'node_id' column must be FixedSizeBinary(16), got Binary"},
      {"width 8", {{"node_id", arrow::fixed_size_binary(8), R"(["aaaaaaaa"])"}},
       "'node_id' FixedSizeBinary width must be 16, got 8"},
      {"names are case-sensitive", {{"Node_Id", arrow::fixed_size_binary(16), kId}},
       "parquet schema is missing required 'node_id' column"},
      {"accepted", {{"x", arrow::int32(), "[1]"}, {"node_id", arrow::fixed_size_binary(16), kId}}, ""},
  };
  for (const auto& c : cases) {
    auto batch = batch_of(c.columns);  // the id column borrows from it
    auto result = parquet_loader_check_node_id(*batch, "node_id");
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.what;
      // The accepted case puts an int32 column first, so index 1 shows that the column is looked
      // up by name and not assumed to lead the batch.
      EXPECT_EQ(result->index, 1) << c.what;
      // GetValue returns a pointer to raw bytes with no terminator, hence the comparison over an
      // explicit 16 bytes.
      EXPECT_EQ(std::memcmp(result->values->GetValue(0), "aaaaaaaaaaaaaaaa", 16), 0);
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(invariant_message(result.error()), c.error) << c.what;
      EXPECT_EQ(result.error().display(), "invariant violation: " + c.error) << c.what;
    }
  }
}

TEST(ParquetLoadInput, TwoColumnsOfOneNameAreRefused) {
  // Neither a second `node_id` nor a second property may silently win over the first.
  for (const std::string name : {"node_id", "p"}) {
    // The third column repeats the name of column 0 or of column 1, depending on the pass. Its
    // type is utf8 both times, so a clash is judged by name even where the types differ.
    auto batch = batch_of({{"node_id", arrow::fixed_size_binary(16), kId}, {"p", arrow::int32(), "[1]"},
                           {name, arrow::utf8(), R"(["x"])"}});
    // Ids are given as column positions. The second `node_id` sits at position 2, outside this
    // list, so it is not skipped as an id and has to be refused.
    const int ids[] = {0};
    auto columns = parquet_loader_check_collisions(batch->schema()->fields(), ids);
    ASSERT_FALSE(columns.has_value()) << name;
    EXPECT_EQ(columns.error().display(), "invariant violation: parquet column '" + name + "' appears more than once");
  }
}

TEST(ParquetLoadInput, PropertyColumnsSkipTheIdsAndRefuseEngineNames) {
  auto fields = batch_of({{"a", arrow::int32(), "[1]"},
                          {"src", arrow::fixed_size_binary(16), kId},
                          {"__labels", arrow::utf8(), R"(["x"])"},
                          {"dst", arrow::fixed_size_binary(16), kId},
                          {"node_id", arrow::int32(), "[1]"}})
                    ->schema()
                    ->fields();
  // Positions of src and dst. `node_id` at position 4 is not among them, so here it is an ordinary
  // property: being an id depends on the position passed in, not on the name.
  const int edge_ids[] = {1, 3};
  auto columns = parquet_loader_check_collisions(fields, edge_ids);
  ASSERT_TRUE(columns.has_value());
  // The indexes stay those of the batch, with gaps where the ids were (0, 2, 4), because the
  // conversion uses them to reach into the same batch.
  EXPECT_EQ(*columns, (std::vector<PropertyColumn>{{0, "a"}, {2, "__labels"}, {4, "node_id"}}));

  for (const char* engine : {"lsn", "tombstone"}) {
    auto with_engine = batch_of({{"node_id", arrow::fixed_size_binary(16), kId}, {engine, arrow::int64(), "[1]"}});
    const int node_ids[] = {0};
    auto refused = parquet_loader_check_collisions(with_engine->schema()->fields(), node_ids);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(invariant_message(refused.error()),
              std::string("parquet column '") + engine + "' collides with engine-managed column");
  }
}

// Converts row `row` of all columns of the batch.
core::StorageResult<PropertyMap> convert_all(const std::shared_ptr<arrow::RecordBatch>& batch, std::int64_t row = 0) {
  // Lists every column, ids and repeated names included, without calling
  // parquet_loader_check_collisions.
  std::vector<PropertyColumn> columns;
  for (int i = 0; i < batch->num_columns(); ++i) columns.push_back({i, batch->schema()->field(i)->name()});
  return parquet_loader_column_values(columns, *batch, row);
}

TEST(ParquetLoadInput, EveryAcceptedTypeConverts) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    PropertyValue expected;
  };
  // Many values sit at the edge of their type, such as 4294967295 for uint32, to show that
  // widening to i64 keeps sign and magnitude. The float32 case expects 0.1f widened to double,
  // which differs from the double 0.1. Dates and microsecond timestamps keep their raw count, and
  // a time zone does not shift it: -1 stays -1.
  const std::vector<Case> cases = {
      {arrow::boolean(), "[true]", PropertyValue::boolean(true)},
      {arrow::int8(), "[-128]", PropertyValue::i64(-128)},
      {arrow::int16(), "[-300]", PropertyValue::i64(-300)},
      {arrow::int32(), "[-5]", PropertyValue::i64(-5)},
      {arrow::int64(), "[-9223372036854775808]", PropertyValue::i64(INT64_MIN)},
      {arrow::uint8(), "[255]", PropertyValue::i64(255)},
      {arrow::uint16(), "[65535]", PropertyValue::i64(65535)},
      {arrow::uint32(), "[4294967295]", PropertyValue::i64(4294967295LL)},
      {arrow::float32(), "[0.1]", PropertyValue::f64(static_cast<double>(0.1f))},
      {arrow::float64(), "[0.1]", PropertyValue::f64(0.1)},
      {arrow::date32(), "[19000]", PropertyValue::i64(19000)},
      {arrow::timestamp(arrow::TimeUnit::MICRO), "[1700000000123456]", PropertyValue::i64(1700000000123456)},
      {arrow::timestamp(arrow::TimeUnit::MICRO, "Europe/Paris"), "[-1]", PropertyValue::i64(-1)},
      {arrow::utf8(), R"(["héllo"])", PropertyValue::str("héllo")},
      {arrow::large_utf8(), R"([""])", PropertyValue::str("")},
      {arrow::binary(), R"(["ab"])", PropertyValue::bytes({'a', 'b'})},
      {arrow::large_binary(), R"(["c"])", PropertyValue::bytes({'c'})},
      {arrow::fixed_size_list(arrow::float32(), 3), "[[1.5, -2, 0.25]]", PropertyValue::vec({1.5f, -2.0f, 0.25f})},
      {arrow::fixed_size_list(arrow::float32(), 0), "[[]]", PropertyValue::vec({})},
  };
  for (const auto& c : cases) {
    auto map = convert_all(batch_of({{"p", c.type, c.json}}));
    ASSERT_TRUE(map.has_value()) << c.type->ToString() << ": " << map.error().display();
    EXPECT_EQ(*map, (PropertyMap{{"p", c.expected}})) << c.type->ToString();
  }
}

// The type is judged cell by cell, not up front from the schema: row 0 is null and gives an empty
// map, and row 1 of the same column is refused. Checking types before looking for null would break
// the first half.
TEST(ParquetLoadInput, RefusedTypesFailAtTheirFirstNonNullCellOnly) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;  // two rows: a null, then a value
    std::string error;
  };
  // The messages spell types as in Timestamp(Millisecond, None), which is not what Arrow's own
  // ToString() prints, so that call cannot supply the expected text. The arrow::null() case has no
  // value to refuse; its empty error means that both rows convert to an empty map.
  const std::vector<Case> cases = {
      {arrow::uint64(), "[null, 1]", "column 'p': unsupported Arrow type UInt64"},
      {arrow::timestamp(arrow::TimeUnit::MILLI), "[null, 1]",
       "column 'p': unsupported Arrow type Timestamp(Millisecond, None)"},
      {arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), "[null, 1]",
       "column 'p': unsupported Arrow type Timestamp(Nanosecond, Some(\"UTC\"))"},
      {arrow::date64(), "[null, 86400000]", "column 'p': unsupported Arrow type Date64"},
      {arrow::float16(), "[null, 1]", "column 'p': unsupported Arrow type Float16"},
      {arrow::fixed_size_binary(2), R"([null, "ab"])", "column 'p': unsupported Arrow type FixedSizeBinary(2)"},
      {arrow::list(arrow::float32()), "[null, [1]]", "column 'p': unsupported Arrow type List(Float32)"},
      {arrow::decimal128(10, 2), R"([null, "1.00"])", "column 'p': unsupported Arrow type Decimal128(10, 2)"},
      {arrow::dictionary(arrow::int32(), arrow::utf8()), R"([null, "x"])",
       "column 'p': unsupported Arrow type Dictionary(Int32, Utf8)"},
      {arrow::struct_({arrow::field("a", arrow::int32())}), R"([null, {"a": 1}])",
       "column 'p': unsupported Arrow type Struct(a: Int32)"},
      {arrow::fixed_size_list(arrow::float64(), 2), "[null, [1, 2]]",
       "column 'p' FixedSizeList element must be Float32, got Float64"},
      {arrow::null(), "[null, null]", ""},
  };
  for (const auto& c : cases) {
    auto batch = batch_of({{"p", c.type, c.json}});
    ASSERT_NE(batch, nullptr);
    auto first = convert_all(batch, 0);
    ASSERT_TRUE(first.has_value()) << c.type->ToString() << ": " << first.error().display();
    EXPECT_TRUE(first->empty());
    auto second = convert_all(batch, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(second.has_value() && second->empty()) << c.type->ToString();
    } else {
      ASSERT_FALSE(second.has_value()) << c.type->ToString();
      EXPECT_EQ(invariant_message(second.error()), c.error);
    }
  }
}

TEST(ParquetLoadInput, NullListElementIsRefusedWithColumnAndRow) {
  // A null list and a null inside a list are treated differently: row 1 is simply left out, while
  // row 2 is refused. Row and element numbers in the message count from zero, so the null in [3,
  // null] is element 1.
  auto batch = batch_of({{"emb", arrow::fixed_size_list(arrow::float32(), 2), "[[1, 2], null, [3, null]]"}});
  EXPECT_TRUE(convert_all(batch, 1)->empty());
  auto refused = convert_all(batch, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(invariant_message(refused.error()), "column 'emb' row 2: FixedSizeList element 1 is null");
}

TEST(ParquetLoadInput, NullCellsAreLeftOutAndLaterSameNamesWin) {
  // Row 0 has 1 in the first `b` and "later" in the third column, also `b`; the map ends up with
  // the string. parquet_loader_check_collisions would refuse such a batch, so this pins the
  // conversion on its own.
  auto batch = batch_of({{"b", arrow::int32(), "[1, null]"},
                         {"a", arrow::utf8(), R"([null, null])"},
                         {"b", arrow::utf8(), R"(["later", null])"}});
  EXPECT_EQ(*convert_all(batch, 0), (PropertyMap{{"b", PropertyValue::str("later")}}));
  EXPECT_EQ(*convert_all(batch, 1), PropertyMap{});
}

TEST(ParquetLoadInput, SlicedBatchesReadTheirOwnRows) {
  // Arrays with an offset: the vector's child values start at the slice, not at the buffer.
  auto whole = batch_of({{"v", arrow::fixed_size_list(arrow::float32(), 2), "[[1, 2], [3, 4], [5, 6]]"},
                         {"s", arrow::utf8(), R"(["x", "y", "z"])"}});
  // Row 1 of the slice is row 2 of the whole batch. With two floats per list, its child values
  // start at (1 + 1) * 2 = 4, giving 5 and 6; ignoring the offset would start at 2 and read 3 and
  // 4, and the string would be "y" instead of "z".
  auto slice = whole->Slice(1, 2);
  EXPECT_EQ(*convert_all(slice, 1),
            (PropertyMap{{"s", PropertyValue::str("z")}, {"v", PropertyValue::vec({5.0f, 6.0f})}}));
}

}  // namespace
}  // namespace korvel::storage
