// Opening foreign or mismatched tables, the cell and label decoders, and row-group selection.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "korvel/table/node_decode.h"
#include "korvel/table/node_checksum.h"
#include "korvel/table/node_reader.h"
#include "korvel/table/node_schema.h"
#include "korvel/table/node_writer.h"
#include "node_table_fixture.h"

namespace korvel::table {
namespace {

using core::DataType;
using core::DataTypeKind;
using core::PropertyValue;
using namespace testing;

// Ends a builder and hands back its array. A failed Finish is recorded as a test failure but does
// not stop the test, since the helper has a return value and so cannot use ASSERT. Finish also
// resets the builder, so call it once per column.
template <class T>
std::shared_ptr<arrow::Array> finish(T& builder) {
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(builder.Finish(&out).ok());
  return out;
}

// A Parquet file written by the plain Arrow writer (with its stored schema).
base::Bytes parquet_of(const std::shared_ptr<arrow::Table>& table, bool statistics = true, std::int64_t chunk = 1024) {
  auto sink = *arrow::io::BufferOutputStream::Create();
  parquet::WriterProperties::Builder props;
  if (!statistics) props.disable_statistics();
  // Storing the Arrow schema lets a reader get back the exact Arrow types, and turning off
  // compliant nested types keeps the Arrow name of list items instead of Parquet's "element".
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->disable_compliant_nested_types()->build();
  // `chunk` is the largest number of rows per row group; the row-group tests pass a small one to
  // get several groups out of a few rows.
  EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, chunk, props.build(), arrow_props).ok());
  auto buffer = *sink->Finish();
  // The buffer is released when this function returns, so the result takes its own copy.
  return base::Bytes::copy_of(std::span(buffer->data(), static_cast<std::size_t>(buffer->size())));
}

// Keeps the order of `ns` as given. Append takes a bare pointer and reads exactly 16 bytes from
// it, the width of the column type.
std::shared_ptr<arrow::Array> ids_array(const std::vector<std::uint64_t>& ns) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (auto n : ns) EXPECT_TRUE(b.Append(node_id(n).bytes().data()).ok());
  return finish(b);
}

TEST(OpenNodeSst, ChecksColumnCountNamesAndTypes) {
  // A label without declared properties gives the six fixed columns. Opening the same bytes with
  // one declared property raises the expected count to seven, so the count alone is enough to
  // refuse the table.
  const auto six = write_node_sst(core::LabelDef{"", {}}, std::vector{live_row(1, {})});
  ASSERT_TRUE(six.has_value());
  auto wider = open_node_sst(core::LabelDef{"P", {prop("age", t(DataTypeKind::Int64))}}, six->bytes_);
  ASSERT_FALSE(wider.has_value());
  EXPECT_EQ(wider.error().display(), "corrupted artefact at <in-memory>: node SST has 6 columns, expected 7");

  // A foreign table: lsn typed Int64, and node_id declared nullable (nullability is not compared).
  auto schema = node_sst_schema({});
  // SetField leaves its schema alone and returns a changed one, so the calls chain: lsn gets the
  // wrong type first, then node_id its nullability. The error below must name lsn although
  // node_id, an earlier column, differs too.
  auto foreign_schema = *(*schema->SetField(2, arrow::field("lsn", arrow::int64(), false)))
                             ->SetField(0, arrow::field("node_id", arrow::fixed_size_binary(16), true));
  // The counterpart of the foreign schema: with nullability as the only difference, the table has
  // to open.
  auto only_nullability = *schema->SetField(0, arrow::field("node_id", arrow::fixed_size_binary(16), true));
  // Tables without rows are enough here, because the refusal must come from the schema and not
  // from any cell.
  auto empty_table = [](const std::shared_ptr<arrow::Schema>& s) { return *arrow::Table::MakeEmpty(s); };
  auto mismatch = open_node_sst(core::LabelDef{"", {}}, parquet_of(empty_table(foreign_schema)));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(),
            "corrupted artefact at <in-memory>: node SST column mismatch: got Field { name: \"lsn\", data_type: int64, "
            "nullable: false, dict_id: 0, dict_is_ordered: false, metadata: {} }, want Field { name: \"lsn\", "
            "data_type: uint64, nullable: false, dict_id: 0, dict_is_ordered: false, metadata: {} }");
  EXPECT_TRUE(open_node_sst(core::LabelDef{"", {}}, parquet_of(empty_table(only_nullability))).has_value());

  // Only the prefix of the message is compared, as the rest is not fixed by this test.
  auto garbage = open_node_sst(core::LabelDef{"", {}}, base::Bytes::copy_of("not a parquet file at all"));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().display().starts_with("corrupted artefact at <in-memory>: parquet open: ")) << garbage.error().display();
}

TEST(NodeSstPointRead, RowGroupsWithoutStatisticsAreAlwaysRead) {
  // Ten rows in row groups of three, written without statistics: every group must be searched.
  auto schema = node_sst_schema({});
  const auto written = write_node_sst(core::LabelDef{"", {}}, [] {
    std::vector<MemtableNodeRow> rows;
    // No property is declared for this label, so `n` has no typed column of its own and has to
    // come back through the overflow column.
    for (std::uint64_t i = 1; i <= 10; ++i) rows.push_back(live_row(i, {{"n", PropertyValue::i64(static_cast<std::int64_t>(i))}}));
    return rows;
  }());
  ASSERT_TRUE(written.has_value());
  auto table = *open_node_sst(core::LabelDef{"", {}}, written->bytes_);
  auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(written->bytes_.data(), static_cast<std::int64_t>(written->bytes_.size()))));
  std::shared_ptr<arrow::Table> whole;
  {
    auto arrow_reader = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(reader));
    ASSERT_TRUE(arrow_reader.ok());
    // A failed read becomes a null table, which the next line turns into a stop before anything
    // dereferences it.
    whole = (*arrow_reader)->ReadTable().ValueOr(nullptr);
    ASSERT_NE(whole, nullptr);
  }
  // The footer checksum read back with the schema would not fit the rewritten file's footer.
  auto metadata = whole->schema()->metadata()->Copy();
  ASSERT_TRUE(metadata->Delete(std::string(kFooterChecksumKey)).ok());
  whole = whole->ReplaceSchemaMetadata(metadata);
  // Ten rows in chunks of three make the groups 1-3, 4-6, 7-9 and 10. Id 8 sits in the third, so
  // the read succeeds only if missing statistics do not rule a group out.
  auto without_stats = *open_node_sst(core::LabelDef{"", {}}, parquet_of(whole, /*statistics=*/false, 3));
  auto found = read_node_sst_rows(without_stats, {}, node_id(8).bytes(), {}, "Fallback");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  const auto& row = std::get<NodeSstRow>(*found);
  EXPECT_EQ(row.properties_.at("n"), PropertyValue::i64(8));
  // The label dictionary passed in is empty, so no label id can resolve to a name and the row
  // takes the fallback.
  EXPECT_EQ(row.labels_, LabelSet{"Fallback"});
  // Uses the table as first written, not the rewritten one: id 0 lies below the smallest stored id
  // and gives "not found", not an error.
  EXPECT_TRUE(std::holds_alternative<NodeSstNotFound>(*read_node_sst_rows(table, {}, node_id(0).bytes(), {}, "")));
}

TEST(SelectRowGroupsForIds, KeepsGroupsWhoseRangeHoldsAnId) {
  // Row groups of two rows: [1,2] [3,4] [5,6].
  auto table = arrow::Table::Make(arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16), false)}),
                                  {ids_array({1, 2, 3, 4, 5, 6})});
  const auto bytes = parquet_of(table, true, 2);
  auto md = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(
                                                 bytes.data(), static_cast<std::int64_t>(bytes.size()))))
                ->metadata();
  // Takes ids in ascending order in every call below. The result is dereferenced unchecked, so
  // this is only for metadata that does have a node_id column.
  auto select = [&](std::vector<std::uint64_t> ns) {
    std::vector<NodeIdBytes> ids;
    for (auto n : ns) ids.push_back(node_id(n).bytes());
    return *select_row_groups_for_ids(*md, ids);
  };
  // The ids span 2 to 7, which overlaps all three groups, yet only [1,2] holds one of them: each
  // id is tested against a group's range, not the span of the list. Id 7 is past the last group
  // and adds nothing.
  EXPECT_EQ(select({2, 7}), (std::vector<int>{0}));
  EXPECT_EQ(select({2, 7}).size(), 1u);
  EXPECT_EQ(select({1, 5}), (std::vector<int>{0, 2}));  // the group strictly between is skipped
  EXPECT_EQ(select({0}), std::vector<int>{});
  EXPECT_EQ(select({}), std::vector<int>{});

  auto no_ids = arrow::Table::Make(arrow::schema({arrow::field("other", arrow::int64())}),
                                   {*arrow::MakeArrayOfNull(arrow::int64(), 1)});
  const auto other = parquet_of(no_ids);
  auto other_md = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(
                                                       other.data(), static_cast<std::int64_t>(other.size()))))
                      ->metadata();
  // The id list is empty, yet the result is an error and not the empty selection seen above: a
  // missing node_id column is reported even when there is nothing to look for.
  EXPECT_EQ(select_row_groups_for_ids(*other_md, {}).error().display(),
            "invariant violation: node_id column not in parquet schema");
}

TEST(DecodeNodeBatch, TombstonesNeedOnlyTheirOwnColumnsAndOverflowWins) {
  arrow::BooleanBuilder tomb;
  ASSERT_TRUE(tomb.AppendValues(std::vector<bool>{false, true}).ok());
  arrow::UInt64Builder lsn;
  ASSERT_TRUE(lsn.AppendValues({5, 6}).ok());
  // Just the three columns a tombstone needs. Row 0 (id 1) is live and row 1 (id 2) is a
  // tombstone, so the same batch serves for both outcomes.
  auto bare = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16)), arrow::field("tombstone", arrow::boolean()),
                     arrow::field("lsn", arrow::uint64())}),
      2, {ids_array({1, 2}), finish(tomb), finish(lsn)});
  auto tombstone = decode_node_batch(std::vector{bare}, {}, node_id(2).bytes(), {}, "");
  EXPECT_EQ(std::get<NodeSstTombstone>(*tombstone).lsn_, 6u);
  // The live row also needs its overflow cell, so the lookup that worked for the tombstone fails
  // here.
  EXPECT_EQ(decode_node_batch(std::vector{bare}, {}, node_id(1).bytes(), {}, "").error().display(),
            "invariant violation: __overflow_json column missing");

  arrow::Int64Builder age;
  ASSERT_TRUE(age.AppendValues({5, 5}).ok());
  arrow::StringBuilder overflow;
  // The overflow cell repeats `age` with another value than the typed column (6 against 5) and
  // adds `name`, which has no column.
  ASSERT_TRUE(overflow.Append(R"({"age":6,"name":"x"})").ok());
  ASSERT_TRUE(overflow.AppendNull().ok());
  arrow::UInt64Builder version;
  ASSERT_TRUE(version.AppendValues({3, 0}).ok());
  // Borrows the tombstone and lsn columns of `bare`, so id 1 is live and id 2 a tombstone here
  // too.
  auto full = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16)), arrow::field("tombstone", arrow::boolean()),
                     arrow::field("lsn", arrow::uint64()), arrow::field("prop_age", arrow::int64()),
                     arrow::field("__overflow_json", arrow::utf8()), arrow::field("__schema_version", arrow::uint64())}),
      2, {ids_array({1, 2}), bare->column(1), bare->column(2), finish(age), finish(overflow), finish(version)});
  const std::vector<core::PropertyDefRepr> props = {prop("age", t(DataTypeKind::Int64))};
  auto live = decode_node_batch(std::vector{full}, props, node_id(1).bytes(), {}, "");
  ASSERT_TRUE(live.has_value()) << live.error().display();
  const auto& row = std::get<NodeSstRow>(*live);
  // The typed column gives age 5, then the overflow value 6 replaces it; `name` comes from the
  // overflow alone.
  EXPECT_EQ(row.properties_, (core::PropertyMap{{"age", PropertyValue::i64(6)}, {"name", PropertyValue::str("x")}}));
  EXPECT_EQ(row.schema_version_, 3u);
  EXPECT_TRUE(row.labels_.empty());  // no __labels column: no ids
  // A declared property is looked up as "prop_" plus its name. A missing column is an error and
  // not an absent value, so a schema mismatch cannot pass for a null.
  const std::vector<core::PropertyDefRepr> missing = {prop("height", t(DataTypeKind::Int64))};
  EXPECT_EQ(decode_node_batch(std::vector{full}, missing, node_id(1).bytes(), {}, "").error().display(),
            "invariant violation: missing column prop_height");
}

TEST(DecodeNodeBatch, FindsEveryIdAcrossSlicedBatches) {
  // Odd ids 1..41, every row a tombstone whose lsn names the row; cut into slices of 7, 1, 0 and 13
  // rows so that offsets, single rows and empty batches all take part in the search.
  std::vector<std::uint64_t> ns;
  arrow::BooleanBuilder tomb;
  arrow::UInt64Builder lsn;
  for (std::uint64_t n = 1; n <= 41; n += 2) {
    ns.push_back(n);
    ASSERT_TRUE(tomb.Append(true).ok());
    ASSERT_TRUE(lsn.Append(n * 10).ok());
  }
  auto whole = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16)), arrow::field("tombstone", arrow::boolean()),
                     arrow::field("lsn", arrow::uint64())}),
      static_cast<std::int64_t>(ns.size()), {ids_array(ns), finish(tomb), finish(lsn)});
  // The 21 rows split into ids 1-13, 15, none, and 17-41. Slices share the buffers of the whole
  // batch and differ by offset: for id 17 the lsn must be 170, while code that ignored the offset
  // would read 10 from row 0.
  const std::vector batches = {whole->Slice(0, 7), whole->Slice(7, 1), whole->Slice(8, 0), whole->Slice(8)};
  for (std::uint64_t n = 0; n <= 43; ++n) {
    auto found = decode_node_batch(batches, {}, node_id(n).bytes(), {}, "");
    ASSERT_TRUE(found.has_value()) << found.error().display();
    // Even ids fall between rows or outside them, and 43 is odd but past the last row, hence the
    // second condition.
    if (n % 2 == 1 && n <= 41)
      EXPECT_EQ(*found, NodeSstLookup{NodeSstTombstone{n * 10}}) << n;
    else
      EXPECT_TRUE(std::holds_alternative<NodeSstNotFound>(*found)) << n;
  }

  // Ids of eight bytes cannot be compared with a 16-byte key, so the lookup must fail instead of
  // answering "not found".
  arrow::FixedSizeBinaryBuilder narrow(arrow::fixed_size_binary(8));
  ASSERT_TRUE(narrow.Append("12345678").ok());
  auto short_ids = arrow::RecordBatch::Make(arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(8))}), 1,
                                            {finish(narrow)});
  EXPECT_EQ(decode_node_batch(std::vector{short_ids}, {}, node_id(1).bytes(), {}, "").error().display(),
            "invariant violation: node_id row length != 16");
}

TEST(DecodePropertyColumn, KindChecksComeBeforeAnyValueIsRead) {
  arrow::Int64Builder ints;
  ASSERT_TRUE(ints.Append(1).ok());
  ASSERT_TRUE(ints.AppendNull().ok());
  auto int_column = finish(ints);
  // Row 1 is null, and the null test comes first: asking an int64 column for a string gives no
  // error there.
  auto absent = decode_property_column(*int_column, 1, t(DataTypeKind::Utf8));  // null: absent whatever the kind
  ASSERT_TRUE(absent.has_value());
  // The outer result holds a value, and the optional inside it is empty. Both layers have to be
  // checked to tell an absent cell from a failed decode.
  EXPECT_FALSE(absent->has_value());

  struct Case {
    DataType type;
    std::string error;
  };
  // Row 0 of the int64 column is not null, so the null shortcut does not apply and each of these
  // kinds meets an array of the wrong type. Json is stored as strings, hence its own wording.
  const Case wrong_kinds[] = {
      {t(DataTypeKind::Bool), "expected BooleanArray"},       {t(DataTypeKind::Int32), "expected Int32Array"},
      {t(DataTypeKind::Float32), "expected Float32Array"},    {t(DataTypeKind::Float64), "expected Float64Array"},
      {t(DataTypeKind::Utf8), "expected StringArray"},        {t(DataTypeKind::LargeUtf8), "expected LargeStringArray"},
      {t(DataTypeKind::Binary), "expected BinaryArray"},      {t(DataTypeKind::Date32), "expected Date32Array"},
      {t(DataTypeKind::TimestampMicrosUtc), "expected TimestampMicrosecondArray"},
      {DataType::float_vector(1), "expected FixedSizeListArray"},
      {DataType::int8_vector(1), "expected FixedSizeBinaryArray"}, {t(DataTypeKind::Json), "expected StringArray for Json"}};
  for (const auto& c : wrong_kinds)
    EXPECT_EQ(decode_property_column(*int_column, 0, c.type).error().display(), "invariant violation: " + c.error);

  arrow::FixedSizeBinaryBuilder cells(arrow::fixed_size_binary(7));
  // Append reads the full column width of seven bytes, so the zero bytes do not end the cell
  // early.
  ASSERT_TRUE(cells.Append("\x00\x00\x00\x3F\x01\xFE\x03").ok());
  auto cell_column = finish(cells);
  // A cell is a four-byte float scale followed by one signed byte per element: 4 + 3 = 7 bytes,
  // with 0xFE read as -2.
  EXPECT_EQ(**decode_property_column(*cell_column, 0, DataType::int8_vector(3)), PropertyValue::vec_i8({1, -2, 3}, 0.5f));
  // Four elements would need 4 + 4 = 8 bytes, so the width check refuses the cell before its bytes
  // are read as a vector.
  EXPECT_EQ(decode_property_column(*cell_column, 0, DataType::int8_vector(4)).error().display(),
            "invariant violation: Int8Vector byte width mismatch: expected 8, got 7");

  arrow::FixedSizeListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>(), 3);
  ASSERT_TRUE(lists.Append().ok());
  // Appending to the list builder only opens a slot; its three values go into the child builder
  // separately and must match the list size of 3.
  ASSERT_TRUE(static_cast<arrow::FloatBuilder*>(lists.value_builder())->AppendValues({1, 2, 3}).ok());
  auto list_column = finish(lists);
  EXPECT_EQ(decode_property_column(*list_column, 0, DataType::float_vector(4)).error().display(),
            "invariant violation: FloatVector dim mismatch: expected 4, got 3");

  arrow::StringBuilder json;
  // Blanks after a JSON value are accepted, other text is not.
  ASSERT_TRUE(json.AppendValues({"42 ", "42 x"}).ok());
  auto json_column = finish(json);
  EXPECT_EQ(**decode_property_column(*json_column, 0, t(DataTypeKind::Json)), PropertyValue::i64(42));
  auto trailing = decode_property_column(*json_column, 1, t(DataTypeKind::Json));
  ASSERT_FALSE(trailing.has_value());
  // Bad JSON text keeps its own error kind, apart from the invariant violations reported for a
  // wrong array type.
  EXPECT_TRUE(trailing.error().is<core::StorageError::Json>());
}

TEST(ResolveLabelIds, NamesAscendingWithoutDuplicates) {
  const std::vector<std::string> dict = {"A", "B", "C", "D"};
  // Ids are positions in `dict`: 3 is D and 1 is B, the second 3 adds nothing, and 7 is past the
  // four names and is dropped without an error because other ids did resolve.
  const std::vector<std::uint32_t> ids = {3, 1, 3, 7};
  EXPECT_EQ(resolve_label_ids(ids, dict, ""), (LabelSet{"B", "D"}));
  EXPECT_EQ(resolve_label_ids({}, dict, "Person"), LabelSet{"Person"});
  // An empty fallback means no label at all, not a set holding an empty name.
  EXPECT_EQ(resolve_label_ids({}, dict, ""), LabelSet{});
  // When none of the ids resolves, the row is treated like one without ids and gets the fallback.
  const std::vector<std::uint32_t> beyond = {9};
  EXPECT_EQ(resolve_label_ids(beyond, dict, "Person"), LabelSet{"Person"});
}

}  // namespace
}  // namespace korvel::table
