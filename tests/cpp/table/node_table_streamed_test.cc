// Node tables written to the store as they are made: the same file, byte for byte, as one kept in
// memory, with only its last bytes held; a failing put fails the write with the store's error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>

#include "korvel/base/thread_pool.h"
#include "korvel/store/fault_store.h"
#include "korvel/store/local_store.h"
#include "korvel/store/memory_store.h"
#include "korvel/table/flush_upload.h"
#include "korvel/table/multipart_table_put.h"
#include "korvel/table/node_table_layout.h"
#include "korvel/table/node_writer.h"
#include "korvel/table/parquet_write_settings.h"
#include "korvel/table/streamed_file_sink.h"
#include "node_table_fixture.h"

namespace korvel::table {
namespace {

using core::PropertyValue;
using namespace testing;

// A fresh directory, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "node-table-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_; }

 private:
  std::string path_;
};

// A streamed put that keeps every byte, and fails its appends past `fail_after` bytes.
class RecordingPut final : public store::StreamedPut {
 public:
  explicit RecordingPut(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  store::Result<void> append(std::span<const std::uint8_t> bytes) override {
    if (bytes_.size() + bytes.size() > fail_after_)
      return std::unexpected(store::StoreError::generic("TestStore", "disk full"));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  store::Result<void> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }
  store::Result<store::PutResult> publish() override { return store::PutResult{}; }
  std::vector<std::uint8_t> bytes_;

 private:
  std::size_t fail_after_;
};

TEST(NodeTableStreamed, KeepsOnlyTheLastBytesOfTheFile) {
  RecordingPut put;
  StreamedFileSink sink(put);
  std::vector<std::uint8_t> want;
  // Writes small and large, one of them longer than what is kept.
  for (const std::size_t n : {std::size_t{10}, StreamedFileSink::kTailBytes / 3, StreamedFileSink::kTailBytes + 77,
                              std::size_t{5}, StreamedFileSink::kTailBytes / 2, std::size_t{1}}) {
    std::vector<std::uint8_t> piece(n);
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<std::uint8_t>(want.size() + i * 31);
    ASSERT_TRUE(sink.Write(piece.data(), static_cast<std::int64_t>(n)).ok());
    want.insert(want.end(), piece.begin(), piece.end());
    const std::size_t kept = std::min(want.size(), StreamedFileSink::kTailBytes);
    ASSERT_EQ(sink.tail().size(), kept);
    ASSERT_TRUE(std::equal(sink.tail().begin(), sink.tail().end(), want.end() - static_cast<std::ptrdiff_t>(kept)));
  }
  EXPECT_EQ(sink.size(), want.size());
  EXPECT_EQ(put.bytes_, want);
  // The tail's last bytes, changed in place, go back over the bytes they came from.
  for (std::size_t i = 1; i <= 3; ++i) sink.tail().end()[-static_cast<std::ptrdiff_t>(i)] = want.end()[-static_cast<std::ptrdiff_t>(i)] = 0xEE;
  sink.tail().front() = 0xEE;  // not rewritten
  ASSERT_TRUE(sink.rewrite_last(3));
  EXPECT_EQ(put.bytes_, want);
}

TEST(NodeTableStreamed, TheStreamedTableIsTheFileKeptInMemory) {
  // Wide rows in several row groups, tombstones among them.
  std::vector<MemtableNodeRow> rows;
  for (std::uint64_t i = 1; i <= 900; ++i) rows.push_back(i % 100 == 0 ? tombstone_row(i, 3) : wide_row(i, 512));
  ScopedEnv env(kRowGroupBytesEnv.data(), "204800");
  const core::LabelDef label{"", {}};
  auto kept = write_node_sst(label, rows);
  ASSERT_TRUE(kept) << kept.error().display();

  // Through a local directory store, as a flush writes it, and through a put that records it.
  ScratchDir dir;
  auto local = store::LocalFileObjectStore::open(dir.path());
  ASSERT_TRUE(local);
  const auto path = store::ObjectPath::from_text("ns/table.parquet");
  auto put = (*local)->begin_streamed_put(path, store::Create{});
  ASSERT_TRUE(put);
  auto streamed = write_node_sst_streamed(label, rows, **put);
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_FALSE((*local)->head(path)) << "visible before it is published";
  ASSERT_TRUE((*put)->publish());
  auto stored = (*local)->get(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, kept->bytes_);

  EXPECT_TRUE(streamed->bytes_.empty());
  EXPECT_EQ(streamed->size_bytes_, kept->bytes_.size());
  EXPECT_EQ(kept->size_bytes_, kept->bytes_.size());
  EXPECT_EQ(streamed->row_count_, kept->row_count_);
  EXPECT_EQ(streamed->tombstone_count_, kept->tombstone_count_);
  EXPECT_EQ(streamed->min_key_, kept->min_key_);
  EXPECT_EQ(streamed->max_key_, kept->max_key_);
  EXPECT_EQ(streamed->property_stats_, kept->property_stats_);
  EXPECT_EQ(streamed->bloom_.has_value(), kept->bloom_.has_value());
}

TEST(NodeTableStreamed, AFailingPutFailsTheWriteWithTheStoresError) {
  std::vector<MemtableNodeRow> rows;
  for (std::uint64_t i = 1; i <= 300; ++i) rows.push_back(wide_row(i, 512));
  RecordingPut put(1000);  // fails within the first row group
  auto written = write_node_sst_streamed(core::LabelDef{"", {}}, rows, put);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<core::StorageError::ObjectStore>()) << written.error().display();
  EXPECT_NE(written.error().display().find("disk full"), std::string::npos) << written.error().display();
}

TEST(NodeTableStreamed, AMultipartTablePutSendsFullPartsAndHoldsTheLastOne) {
  store::MemoryObjectStore store;
  base::ThreadPool pool(2);
  std::vector<std::uint8_t> want(4 * kMultipartThreshold + 12345);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 13 + i / 1021);
  const auto path = store::ObjectPath::from_text("ns/big.parquet");
  {
    MultipartTablePut put(store, pool, path);
    for (std::size_t at = 0, step = 1000; at < want.size(); at += step, step = step * 3 % 7000001 + 1) {
      const std::size_t n = std::min(step, want.size() - at);
      ASSERT_TRUE(put.append(std::span<const std::uint8_t>(want).subspan(at, n)));
    }
    // The file's last part is still held; its first ones are gone.
    for (std::size_t i = 1; i <= 100; ++i) want[want.size() - i] = 0x5A;
    ASSERT_TRUE(put.overwrite(want.size() - 100, std::span<const std::uint8_t>(want).last(100)));
    EXPECT_FALSE(put.overwrite(0, std::span<const std::uint8_t>(want).first(1)));
    EXPECT_FALSE(store.head(path)) << "visible before it is published";
    ASSERT_TRUE(put.publish());
    EXPECT_FALSE(put.publish());
  }
  auto stored = store.get(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, base::Bytes::copy_of(std::span<const std::uint8_t>(want)));

  // A file under two parts goes up as one create-only put: a name already taken fails it.
  const auto small = store::ObjectPath::from_text("ns/small.parquet");
  for (const bool taken : {false, true}) {
    MultipartTablePut put(store, pool, small);
    ASSERT_TRUE(put.append(std::span<const std::uint8_t>(want).first(kMultipartThreshold + 7)));
    EXPECT_EQ(put.publish().has_value(), !taken);
  }
  EXPECT_EQ(store.get(small)->bytes.size(), kMultipartThreshold + 7);

  // A store that refuses the upload fails the append that would send the first part.
  auto fault = std::make_shared<store::FaultInjectingStore>(std::make_shared<store::MemoryObjectStore>());
  fault->fail_nth(store::StoreOp::MultipartPut, 1, store::StoreError::generic("FaultInjectingStore", "injected"));
  {
    MultipartTablePut put(*fault, pool, path);
    ASSERT_TRUE(put.append(std::span<const std::uint8_t>(want).first(kMultipartThreshold)));
    auto refused = put.append(std::span<const std::uint8_t>(want).subspan(kMultipartThreshold, kMultipartThreshold));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("injected"), std::string::npos) << refused.error().display();
  }
  EXPECT_FALSE(fault->head(path));

  // Dropped unpublished, it leaves nothing.
  const auto dropped = store::ObjectPath::from_text("ns/dropped.parquet");
  {
    MultipartTablePut put(store, pool, dropped);
    ASSERT_TRUE(put.append(std::span<const std::uint8_t>(want)));
  }
  EXPECT_FALSE(store.head(dropped));
}

}  // namespace
}  // namespace korvel::table
