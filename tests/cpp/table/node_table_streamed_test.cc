// Node tables written to the store as they are made: the same file, byte for byte, as one kept in
// memory, with only its last bytes held; a failing put fails the write with the store's error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>

#include "korvel/store/local_store.h"
#include "korvel/table/node_table_layout.h"
#include "korvel/table/node_writer.h"
#include "korvel/table/parquet_write_settings.h"
#include "korvel/table/streamed_file_sink.h"
#include "node_table_fixture.h"

namespace korvel::table {
namespace {

using core::PropertyValue;

MemtableNodeRow wide_row(std::uint64_t n, std::size_t dim) {
  std::vector<float> vec(dim);
  std::iota(vec.begin(), vec.end(), static_cast<float>(n));
  return live_row(n, {{"vec", PropertyValue::vec(std::move(vec))}, {"name", PropertyValue::str("n" + std::to_string(n))}});
}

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
  // The tail, changed in place, goes back over the bytes it came from.
  sink.tail().back() = 0xEE;
  want.back() = 0xEE;
  ASSERT_TRUE(sink.rewrite_tail());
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
  RecordingPut put(100000);
  auto written = write_node_sst_streamed(core::LabelDef{"", {}}, rows, put);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<core::StorageError::ObjectStore>()) << written.error().display();
  EXPECT_NE(written.error().display().find("disk full"), std::string::npos) << written.error().display();
}

}  // namespace
}  // namespace korvel::table
