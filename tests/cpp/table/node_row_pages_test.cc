// Page-wise point reads against the whole-group read of the same tables.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "korvel/table/node_checksum.h"
#include "korvel/table/node_reader.h"
#include "korvel/table/node_row_pages.h"
#include "korvel/table/node_schema.h"
#include "korvel/table/node_writer.h"
#include "node_table_fixture.h"

namespace korvel::table {
namespace {

using core::DataTypeKind;
using core::PropertyValue;
using namespace testing;

constexpr std::uint64_t kRows = 50'000;  // three data pages of a row group, at most 20,000 rows each

// Rows 2, 4, ... 2 * kRows: odd ids fall between stored ones. Every seventh row is a tombstone,
// names go to the overflow column, `n` to a typed column.
std::vector<MemtableNodeRow> rows() {
  std::vector<MemtableNodeRow> out;
  for (std::uint64_t i = 1; i <= kRows; ++i) {
    const std::uint64_t n = 2 * i;
    if (i % 7 == 0)
      out.push_back(tombstone_row(n, n + 5));
    else
      out.push_back(live_row(n, {{"n", PropertyValue::i64(static_cast<std::int64_t>(n))},
                                 {"name", PropertyValue::str("person-" + std::to_string(n))}},
                             {static_cast<std::uint32_t>(i % 3)}));
  }
  return out;
}

const std::vector<std::string> kLabels{"A", "B", "C"};

struct Table {
  core::LabelDef label;
  base::Bytes bytes;
  std::shared_ptr<parquet::FileMetaData> metadata;
};

Table korvel_table() {
  core::LabelDef label{"L", {prop("n", t(DataTypeKind::Int64))}};
  auto written = write_node_sst(label, rows());
  EXPECT_TRUE(written.has_value());
  auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(written->bytes_.data(), static_cast<std::int64_t>(written->bytes_.size()))));
  return Table{label, written->bytes_, reader->metadata()};
}

// The same rows rewritten by the plain Arrow writer: version 1 pages (no row counts), no page
// statistics, small pages, two row groups.
Table plain_table() {
  Table korvel = korvel_table();
  std::shared_ptr<arrow::Table> whole;
  {
    auto reader = parquet::arrow::FileReader::Make(
        arrow::default_memory_pool(),
        parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(
            korvel.bytes.data(), static_cast<std::int64_t>(korvel.bytes.size())))));
    EXPECT_TRUE(reader.ok());
    whole = (*reader)->ReadTable().ValueOr(nullptr);
    EXPECT_NE(whole, nullptr);
  }
  auto metadata = whole->schema()->metadata()->Copy();
  EXPECT_TRUE(metadata->Delete(std::string(kFooterChecksumKey)).ok());
  whole = whole->ReplaceSchemaMetadata(metadata);
  auto sink = *arrow::io::BufferOutputStream::Create();
  parquet::WriterProperties::Builder props;
  props.disable_statistics()->data_pagesize(4096)->data_page_version(parquet::ParquetDataPageVersion::V1);
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->disable_compliant_nested_types()->build();
  EXPECT_TRUE(parquet::arrow::WriteTable(*whole, arrow::default_memory_pool(), sink, 30'000, props.build(), arrow_props).ok());
  auto buffer = *sink->Finish();
  auto bytes = base::Bytes::copy_of(std::span(buffer->data(), static_cast<std::size_t>(buffer->size())));
  auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  return Table{korvel.label, bytes, reader->metadata()};
}

// Every id of `ns` read page-wise from every row group that may hold it, decoded as the whole-group
// read decodes, against that read.
void expect_same_as_whole_read(const Table& table, const std::vector<std::uint64_t>& ns) {
  auto opened = open_node_sst(table.label, table.bytes);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto file = std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(table.bytes.data(), static_cast<std::int64_t>(table.bytes.size())));
  std::vector<NodeIdBytes> ids;
  for (auto n : ns) ids.push_back(node_id(n).bytes());
  const auto groups = select_row_groups_for_ids(*table.metadata, ids);
  ASSERT_TRUE(groups.has_value());
  std::vector<core::StorageResult<NodeSstLookup>> whole;
  bool all_present = true;
  for (auto n : ns) {
    whole.push_back(read_node_sst_rows(*opened, table.label.properties_, node_id(n).bytes(), kLabels, "L"));
    ASSERT_TRUE(whole.back().has_value());
    all_present = all_present && !std::holds_alternative<NodeSstNotFound>(*whole.back());
  }
  std::vector<std::shared_ptr<arrow::RecordBatch>> found;
  std::size_t found_rows = 0;
  for (int g : *groups) {
    auto rows = read_node_rows_from_pages(file, table.metadata, g, ids, "t");
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    if (!rows->has_value()) {
      // Absence is never concluded from pages that header statistics skipped.
      EXPECT_FALSE(all_present) << "group " << g << " fell back to a whole read";
      return;
    }
    for (auto& run : **rows) {
      ASSERT_GE(run->num_rows(), 1);
      found.push_back(run);
      found_rows += static_cast<std::size_t>(run->num_rows());
    }
  }
  std::size_t present = 0;
  for (std::size_t i = 0; i < ns.size(); ++i) {
    SCOPED_TRACE(ns[i]);
    auto paged = decode_node_batch(found, table.label.properties_, node_id(ns[i]).bytes(), kLabels, "L");
    ASSERT_TRUE(paged.has_value());
    EXPECT_EQ(*paged, *whole[i]);
    if (!std::holds_alternative<NodeSstNotFound>(*whole[i])) ++present;
  }
  EXPECT_EQ(found_rows, present);  // nothing but the rows asked for
}

TEST(NodeRowsFromPages, AgreeWithWholeGroupReads) {
  // First and last rows of each page and of the table, tombstones, ids between and beyond rows.
  const std::vector<std::vector<std::uint64_t>> cases{
      {2}, {40'000}, {40'002}, {80'000}, {80'002}, {100'000}, {14}, {1}, {3}, {100'002},
      {2, 14, 39'998, 40'000, 40'002, 60'002, 99'998, 100'000}, {2, 60'001}, {}};
  for (const Table& table : {korvel_table(), plain_table()}) {
    SCOPED_TRACE(table.metadata->num_row_groups());
    for (const auto& ns : cases) expect_same_as_whole_read(table, ns);
  }
}

std::vector<std::uint64_t> every_second_row(std::uint64_t first, std::uint64_t count, std::uint64_t step = 2) {
  std::vector<std::uint64_t> ns;
  for (std::uint64_t i = 0; i < count; ++i) ns.push_back(first + i * step);
  return ns;
}

TEST(NodeRowsFromPages, RunsOfNeighboursAgreeWithWholeGroupReads) {
  // A run across a page boundary, runs broken by absent ids, and a run at the table's end.
  std::vector<std::uint64_t> broken = every_second_row(1'000, 300);
  broken.insert(broken.end(), {5'001, 5'003});
  for (std::uint64_t n : every_second_row(5'004, 200)) broken.push_back(n);
  for (const Table& table : {korvel_table(), plain_table()}) {
    SCOPED_TRACE(table.metadata->num_row_groups());
    for (const auto& ns : {every_second_row(39'000, 1'500), broken, every_second_row(99'000, 501)})
      expect_same_as_whole_read(table, ns);
  }
}

TEST(NodeRowsFromPages, ManyIdsOnMostPagesLeaveTheReadToTheWholeGroup) {
  const Table table = korvel_table();
  auto file = std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(table.bytes.data(), static_cast<std::int64_t>(table.bytes.size())));
  std::vector<NodeIdBytes> spread, clustered;
  for (std::uint64_t n : every_second_row(2, 100, 1'000)) spread.push_back(node_id(n).bytes());
  for (std::uint64_t n : every_second_row(2, 100)) clustered.push_back(node_id(n).bytes());
  auto dense = read_node_rows_from_pages(file, table.metadata, 0, spread, "t", NodeColumns::kAll, true);
  ASSERT_TRUE(dense.has_value());
  EXPECT_FALSE(dense->has_value());
  auto read = read_node_rows_from_pages(file, table.metadata, 0, spread, "t", NodeColumns::kAll, false);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->size(), 100u);  // rows apart: a batch each
  auto sparse = read_node_rows_from_pages(file, table.metadata, 0, clustered, "t", NodeColumns::kAll, true);
  ASSERT_TRUE(sparse.has_value() && sparse->has_value());
  ASSERT_EQ((*sparse)->size(), 1u);  // neighbours: one batch
  EXPECT_EQ((*sparse)->front()->num_rows(), 100);
}

TEST(NodeRowsFromPages, DamageInAPageReadIsReportedAsDamage) {
  Table table = korvel_table();
  // The last bytes of the node_id chunk's last data page: its checksum no longer fits.
  auto chunk = table.metadata->RowGroup(0)->ColumnChunk(0);
  const std::int64_t start = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
  const auto end = static_cast<std::size_t>(start + chunk->total_compressed_size()) - 1;
  std::vector<std::uint8_t> damaged(table.bytes.data(), table.bytes.data() + table.bytes.size());
  damaged[end] ^= 0xff;
  auto file = std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(damaged.data(), static_cast<std::int64_t>(damaged.size())));
  const NodeIdBytes last = node_id(2 * kRows).bytes();
  auto rows = read_node_rows_from_pages(file, table.metadata, 0, std::span(&last, 1), "sst/t.parquet");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().display(),
            core::StorageError::corrupted("sst/t.parquet", std::string(kPageChecksumMismatch)).display());
}

}  // namespace
}  // namespace korvel::table
