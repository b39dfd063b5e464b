// Node tables of wide rows: cut into batches and row groups by bytes as well as rows, with pages
// and the writer's buffers bounded, and read back whole.
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <numeric>

#include "korvel/table/chunked_file_sink.h"
#include "korvel/table/node_reader.h"
#include "korvel/table/node_table_layout.h"
#include "korvel/table/node_writer.h"
#include "korvel/table/parquet_write_settings.h"
#include "node_table_fixture.h"

namespace korvel::table {
namespace {

using core::PropertyValue;
using namespace testing;

TEST(NodeTableLayout, RowGroupBytesFromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, kDefaultRowGroupBytes}, {"+4096", 4096}, {"0", kDefaultRowGroupBytes},
      {"1k", kDefaultRowGroupBytes},         {"1", 1},        {"18446744073709551616", kDefaultRowGroupBytes}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_row_group_bytes(text), expected) << text.value_or("<unset>");
    ScopedEnv env(kRowGroupBytesEnv.data(), text);
    EXPECT_EQ(row_group_bytes_from_env(), expected);
  }
}

TEST(NodeTableLayout, BatchesAndGroupsCloseAtTheirRowsOrTheirBytes) {
  std::vector<MemtableNodeRow> rows;
  for (std::uint64_t i = 0; i < 10; ++i) rows.push_back(i % 4 == 3 ? tombstone_row(i, 1) : wide_row(i, 2));
  const std::uint64_t live = node_row_bytes(rows[0]);
  const std::uint64_t tomb = node_row_bytes(rows[3]);
  ASSERT_LT(tomb, live);
  EXPECT_EQ(plan_node_table({}, 4, 1000), NodeTableLayout{});
  // Rows alone: every fourth row starts a group; bytes alone: a group takes what fits.
  EXPECT_EQ(plan_node_table(rows, 4, UINT64_MAX).group_starts_, (std::vector<std::size_t>{0, 4, 8}));
  EXPECT_EQ(plan_node_table(rows, 100, 3 * live).group_starts_, (std::vector<std::size_t>{0, 3, 6, 9}));
  // A tombstone is narrow: with it, three live rows and a tombstone fit where four live rows do not.
  EXPECT_EQ(plan_node_table(rows, 100, 3 * live + tomb).group_starts_, (std::vector<std::size_t>{0, 4, 8}));
  // A row wider than the limit is a group of its own.
  EXPECT_EQ(plan_node_table(rows, 100, 1).group_starts_, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(plan_node_table(rows, 100, 1).batch_starts_, (std::vector<std::size_t>{0}));

  // Batches: kNodeBatchRows narrow rows, or what fits in kNodeBatchBytes of wide ones.
  std::vector<MemtableNodeRow> narrow(kNodeBatchRows + 1, wide_row(1, 1));
  EXPECT_EQ(plan_node_table(narrow, UINT64_MAX, UINT64_MAX).batch_starts_,
            (std::vector<std::size_t>{0, kNodeBatchRows}));
  std::vector<MemtableNodeRow> wide(40, wide_row(1, 200000));
  const std::size_t per_batch = kNodeBatchBytes / node_row_bytes(wide[0]);
  ASSERT_GT(per_batch, 1u);
  ASSERT_LT(per_batch, 40u);
  EXPECT_EQ(plan_node_table(wide, UINT64_MAX, UINT64_MAX).batch_starts_[1], per_batch);

  // The writer takes about a page of values at a time.
  EXPECT_EQ(plan_node_table(narrow, UINT64_MAX, UINT64_MAX).write_batch_values_, kWriteBatchSize);
  const std::vector<MemtableNodeRow> kilobytes(3, wide_row(1, 1000));
  EXPECT_EQ(plan_node_table(kilobytes, UINT64_MAX, UINT64_MAX).write_batch_values_,
            static_cast<std::int64_t>(static_cast<std::uint64_t>(kDataPageBytes) / node_row_bytes(kilobytes[0])));
  EXPECT_EQ(plan_node_table(wide, UINT64_MAX, UINT64_MAX).write_batch_values_, 1);  // rows over a page
}

// The widest page of every column chunk of a table, data or dictionary, in uncompressed bytes.
std::int64_t widest_page(const base::Bytes& bytes) {
  auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  std::int64_t widest = 0;
  for (int g = 0; g < reader->metadata()->num_row_groups(); ++g)
    for (int c = 0; c < reader->metadata()->num_columns(); ++c) {
      auto pages = reader->RowGroup(g)->GetColumnPageReader(c);
      while (auto page = pages->NextPage()) {
        if (page->type() == parquet::PageType::DATA_PAGE_V2)
          widest = std::max<std::int64_t>(widest, static_cast<const parquet::DataPageV2&>(*page).uncompressed_size());
        else if (page->type() == parquet::PageType::DICTIONARY_PAGE)
          widest = std::max<std::int64_t>(widest, page->size());
      }
    }
  return widest;
}

// Writes `rows` with row groups of `group_bytes`, checks the groups are those planned, and reads
// back the rows at `probes` (1-based ids; tombstones where `rows` has them).
void write_and_check(const std::vector<MemtableNodeRow>& rows, std::uint64_t group_bytes,
                     std::initializer_list<std::uint64_t> probes, std::int64_t* widest = nullptr) {
  ScopedEnv env(kRowGroupBytesEnv.data(), std::to_string(group_bytes));
  auto written = write_node_sst(core::LabelDef{"", {}}, rows);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->row_count_, rows.size());

  const NodeTableLayout layout = plan_node_table(rows, kDefaultRowGroupRows, group_bytes);
  auto buffer = std::make_shared<arrow::Buffer>(written->bytes_.data(), static_cast<std::int64_t>(written->bytes_.size()));
  auto metadata = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer))->metadata();
  ASSERT_EQ(static_cast<std::size_t>(metadata->num_row_groups()), layout.group_starts_.size());
  for (std::size_t g = 0; g < layout.group_starts_.size(); ++g) {
    const std::size_t end = g + 1 < layout.group_starts_.size() ? layout.group_starts_[g + 1] : rows.size();
    EXPECT_EQ(metadata->RowGroup(static_cast<int>(g))->num_rows(), static_cast<std::int64_t>(end - layout.group_starts_[g]));
  }
  if (widest) *widest = widest_page(written->bytes_);

  auto opened = open_node_sst(core::LabelDef{"", {}}, written->bytes_);
  ASSERT_TRUE(opened) << opened.error().display();
  for (std::uint64_t i : probes) {
    auto found = read_node_sst_rows(*opened, {}, node_id(i).bytes(), {}, "");
    ASSERT_TRUE(found) << found.error().display();
    if (!rows[i - 1].upsert_) {
      EXPECT_TRUE(std::holds_alternative<NodeSstTombstone>(*found)) << i;
      continue;
    }
    const auto* row = std::get_if<NodeSstRow>(&*found);
    ASSERT_NE(row, nullptr) << i;
    EXPECT_EQ(row->properties_, core::NodeWriteRecord::from_json(rows[i - 1].upsert_->view())->properties_) << i;
  }
}

TEST(NodeTableLayout, WideRowsAreWrittenInBoundedRowGroupsAndPagesAndReadBack) {
  // Rows of a few kilobytes: groups of 200 KiB hold a hundred or so of them.
  std::vector<MemtableNodeRow> rows;
  for (std::uint64_t i = 1; i <= 900; ++i) rows.push_back(i % 100 == 0 ? tombstone_row(i, 3) : wide_row(i, 512));
  ASSERT_GT(plan_node_table(rows, kDefaultRowGroupRows, 204800).group_starts_.size(), 5u);
  std::int64_t widest = 0;
  write_and_check(rows, 204800, {1, 99, 100, 101, 450, 899, 900}, &widest);
  EXPECT_LE(widest, 204800);
  // One group of 5 MB: past the dictionary's limit, the values go to plain pages. A page outgrows
  // its limit by one take of the writer at most, which holds about a page's worth of these rows.
  std::vector<MemtableNodeRow> more;
  for (std::uint64_t i = 1; i <= 1500; ++i) more.push_back(wide_row(i, 512));
  write_and_check(more, 1 << 30, {1, 1500}, &widest);
  EXPECT_LE(widest, 3 * kDataPageBytes);
}

TEST(NodeTableLayout, RowGroupsCutByBytesSpanBatchBoundaries) {
  // Narrow rows over three batches, cut into groups that begin and end inside batches.
  std::vector<MemtableNodeRow> rows;
  for (std::uint64_t i = 1; i <= 2 * kNodeBatchRows + 100; ++i)
    rows.push_back(i % 1000 == 0 ? tombstone_row(i, 3) : wide_row(i, 1));
  const std::uint64_t group_bytes = 3001 * node_row_bytes(rows[0]);
  const NodeTableLayout layout = plan_node_table(rows, kDefaultRowGroupRows, group_bytes);
  ASSERT_EQ(layout.batch_starts_.size(), 3u);
  ASSERT_GT(layout.group_starts_.size(), 5u);
  write_and_check(rows, group_bytes,
                  {1, kNodeBatchRows - 1, kNodeBatchRows, kNodeBatchRows + 1, 2 * kNodeBatchRows + 1,
                   2 * kNodeBatchRows + 100});
}

TEST(NodeTableLayout, TheFileSinkJoinsItsChunks) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, ChunkedFileSink::kChunkBytes + 12345}) {
    ChunkedFileSink sink;
    std::vector<std::uint8_t> want(size);
    for (std::size_t i = 0; i < size; ++i) want[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    // Writes of odd sizes, one of them across the chunk boundary.
    for (std::size_t at = 0; at < size;) {
      const std::size_t n = std::min<std::size_t>(size - at, at < 1000 ? 333 : 7 << 20);
      ASSERT_TRUE(sink.Write(want.data() + at, static_cast<std::int64_t>(n)).ok());
      at += n;
    }
    EXPECT_EQ(*sink.Tell(), static_cast<std::int64_t>(size));
    ASSERT_TRUE(sink.Close().ok());
    EXPECT_FALSE(sink.Write(want.data(), 1).ok());
    FinishedFile file = sink.finish();
    ASSERT_EQ(file.bytes().size(), size);
    if (size > 0) file.bytes()[0] = want[0] = 0xAB;  // writable until frozen
    EXPECT_EQ(std::move(file).freeze(), base::Bytes::copy_of(std::span<const std::uint8_t>(want)));
  }
}

}  // namespace
}  // namespace korvel::table
