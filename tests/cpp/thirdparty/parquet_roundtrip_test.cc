// The Arrow and Parquet libraries of the pinned pyarrow wheel link and work in our builds
// (sanitizers included): a zstd-compressed file round-trips with row-group statistics.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/statistics.h>

namespace {

// Rows 0 to 999 carry ids equal to their row number, so every expected statistic below can be
// worked out from the row-group bounds.
TEST(ParquetFromWheel, ZstdRoundTripWithRowGroupStatistics) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(ids.Append(i).ok());
    // Every tenth name is null, starting with row 0, which gives 100 nulls in the table.
    ASSERT_TRUE(i % 10 == 0 ? names.AppendNull().ok() : names.Append("n" + std::to_string(i)).ok());
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  auto table = arrow::Table::Make(schema, {*ids.Finish(), *names.Finish()});

  auto sink = *arrow::io::BufferOutputStream::Create();
  auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::ZSTD)->build();
  // The 300 caps the rows of a row group, so 1000 rows split into 300, 300, 300 and 100.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 300, props).ok());
  auto file = *sink->Finish();

  auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(file));
  auto meta = reader->metadata();
  // Fatal on a mismatch, because the checks below index row groups up to 3.
  ASSERT_EQ(meta->num_row_groups(), 4);
  EXPECT_EQ(meta->RowGroup(3)->num_rows(), 100);
  auto column = meta->RowGroup(1)->ColumnChunk(0);
  EXPECT_EQ(column->compression(), parquet::Compression::ZSTD);
  // The cast is unchecked and fits only because column 0 is int64. Absent statistics stay a null
  // pointer, which the next line catches.
  auto stats = std::static_pointer_cast<parquet::Int64Statistics>(column->statistics());
  ASSERT_TRUE(stats && stats->HasMinMax());
  EXPECT_EQ(stats->min(), 300);
  EXPECT_EQ(stats->max(), 599);
  // Rows 0 to 299 hold the nulls 0, 10, ... 290.
  EXPECT_EQ(meta->RowGroup(0)->ColumnChunk(1)->statistics()->null_count(), 30);

  std::unique_ptr<parquet::arrow::FileReader> arrow_reader;
  ASSERT_TRUE(parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(file), arrow::default_memory_pool())
                  .Value(&arrow_reader)
                  .ok());
  const std::shared_ptr<arrow::Table> back = arrow_reader->ReadTable().ValueOr(nullptr);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->CombineChunks().ValueOrDie()->Equals(*table));
}

}  // namespace
