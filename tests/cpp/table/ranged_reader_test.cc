// Reading node tables from the object store by ranges: how many requests, which ranges, and
// which errors.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include "korvel/store/fault_store.h"
#include "korvel/store/memory_store.h"
#include "korvel/table/node_reader.h"
#include "korvel/table/node_writer.h"
#include "korvel/table/parquet_write_settings.h"
#include "korvel/table/ranged_reader.h"
#include "node_table_fixture.h"

namespace korvel::table {
namespace {

using core::PropertyValue;
using store::ByteRange;
using namespace testing;

// Remembers the ranges of single gets and of multi-range gets reaching the store below it.
class RangeRecorder final : public store::ObjectStore {
 public:
  explicit RangeRecorder(std::shared_ptr<store::ObjectStore> inner) : inner_(std::move(inner)) {}
  // A get without a range passes through unrecorded, so this list is not a count of requests; the
  // fault store above counts those.
  std::vector<ByteRange> single;
  // One entry per call, so the outer size is the number of requests and the inner size the number
  // of ranges in one of them.
  std::vector<std::vector<ByteRange>> multi;

  store::Result<store::PutResult> put(const store::ObjectPath& p, base::Bytes d, const store::PutMode& m) override {
    return inner_->put(p, std::move(d), m);
  }
  using ObjectStore::put;
  store::Result<std::unique_ptr<store::MultipartUpload>> put_multipart(const store::ObjectPath& p) override {
    return inner_->put_multipart(p);
  }
  store::Result<store::GetResult> get(const store::ObjectPath& p, const store::GetOptions& o) override {
    if (o.range) single.push_back(*o.range);
    return inner_->get(p, o);
  }
  using ObjectStore::get;
  store::Result<std::vector<base::Bytes>> get_ranges(const store::ObjectPath& p, const std::vector<ByteRange>& r) override {
    multi.push_back(r);
    return inner_->get_ranges(p, r);
  }
  store::Result<store::ObjectMeta> head(const store::ObjectPath& p) override { return inner_->head(p); }
  std::unique_ptr<store::ObjectLister> list(const store::ObjectPath& p) override { return inner_->list(p); }
  store::Result<void> delete_object(const store::ObjectPath& p) override { return inner_->delete_object(p); }
  store::Result<void> copy(const store::ObjectPath& a, const store::ObjectPath& b) override { return inner_->copy(a, b); }
  std::string display() const override { return "RangeRecorder"; }
  std::string debug() const override { return "RangeRecorder"; }

 private:
  std::shared_ptr<store::ObjectStore> inner_;
};

class RangedReader : public ::testing::Test {
 protected:
  // Requests pass from the fault store to the recorder and then to the store in memory.
  RangedReader()
      : recorder_(std::make_shared<RangeRecorder>(std::make_shared<store::MemoryObjectStore>())),
        store_(std::make_shared<store::FaultInjectingStore>(recorder_)) {}

  // The size is read before the bytes are moved away. Counters and recorded ranges are cleared
  // after the upload, so a test sees just what its reader asks for. Each call writes to the same
  // path, so finish with one reader before making the next object.
  NodeSstObjectReader put_object(base::Bytes bytes) {
    const auto size = bytes.size();
    EXPECT_TRUE(store_->put(path_, std::move(bytes)).has_value());
    store_->reset_counts();
    recorder_->single.clear();
    recorder_->multi.clear();
    return NodeSstObjectReader(store_, path_, size);
  }

  // An object of `size` bytes ending in a footer that claims `metadata_len` bytes and `magic`.
  NodeSstObjectReader put_fake(std::size_t size, std::uint32_t metadata_len, std::string_view magic) {
    std::vector<std::uint8_t> bytes(size, 0xAB);
    if (size >= 8) {
      // The length goes in low byte first, as the Parquet footer has it: 300000 becomes E0 93 04
      // 00. An object shorter than 8 bytes has no room for a footer and is left as filler. The
      // magic must not exceed four bytes, or the copy would run past the end.
      for (int i = 0; i < 4; ++i) bytes[size - 8 + i] = static_cast<std::uint8_t>(metadata_len >> (8 * i));
      std::copy(magic.begin(), magic.end(), bytes.end() - 4);
    }
    return put_object(base::Bytes::from_vector(std::move(bytes)));
  }

  std::string metadata_error(const NodeSstObjectReader& reader) {
    auto md = read_node_sst_metadata(reader, reader.file_size());
    EXPECT_FALSE(md.has_value());
    return md ? "" : md.error().message_;
  }

  // A multi-range get also counts as one Get here, however many ranges it carries.
  std::size_t gets() const { return store_->count(store::StoreOp::Get); }

  // Members are initialised in the order they are declared, and store_ is built from recorder_, so
  // this one has to stay first.
  std::shared_ptr<RangeRecorder> recorder_;
  std::shared_ptr<store::FaultInjectingStore> store_;
  store::ObjectPath path_ = store::ObjectPath::from_text("acme/sst/level0/t-nodes.parquet");
};

TEST_F(RangedReader, FooterErrorsAndTheRangesTheyCost) {
  // The size alone rules the file out, so no request is made.
  auto tiny = put_fake(7, 0, "");
  EXPECT_EQ(metadata_error(tiny), "file size of 7 is less than footer");
  EXPECT_EQ(gets(), 0u);

  auto eight = put_fake(8, 0, "PAR1");  // read whole; empty metadata cannot be decoded
  auto eight_md = read_node_sst_metadata(eight, 8);
  ASSERT_FALSE(eight_md.has_value());
  EXPECT_EQ(eight_md.error().kind_, ParquetReadError::Kind::General);
  EXPECT_EQ(recorder_->single, (std::vector<ByteRange>{{0, 8}}));

  // The first request takes up to 262144 bytes from the end, so a file of 100000 bytes is fetched
  // whole before its magic is looked at.
  auto corrupt = put_fake(100000, 10, "PARX");
  EXPECT_EQ(metadata_error(corrupt), "Invalid Parquet file. Corrupt footer");
  EXPECT_EQ(recorder_->single, (std::vector<ByteRange>{{0, 100000}}));

  auto encrypted = put_fake(1000, 10, "PARE");
  EXPECT_EQ(metadata_error(encrypted), "Parquet file has an encrypted footer but the encryption feature is disabled");

  // The sum is 4294967295 + 8, which needs more than 32 bits; in 32 bits it would wrap to 7 and
  // the length would seem to fit.
  auto too_long = put_fake(1000, 0xFFFFFFFF, "PAR1");
  EXPECT_EQ(metadata_error(too_long), "file size of 1000 is less than footer + metadata 4294967303");

  auto big_metadata = put_fake(1000000, 300000, "PAR1");
  auto big = read_node_sst_metadata(big_metadata, 1000000);
  ASSERT_FALSE(big.has_value());  // the bytes are not Thrift, but the requests are what counts
  // Metadata and footer take 300008 bytes, more than the first request brought. The second one
  // fetches the complete metadata, bytes 699992 up to 999992, including the part already held.
  EXPECT_EQ(recorder_->single, (std::vector<ByteRange>{{1000000 - 262144, 1000000}, {1000000 - 8 - 300000, 1000000 - 8}}));
  EXPECT_EQ(gets(), 2u);
}

TEST_F(RangedReader, OneRequestForTheFooterAndOneForTheColumnChunksOfAStep) {
  // The variable must be set before the write. It splits 450 rows into four groups of 100 and one
  // of 50.
  ScopedEnv env(kRowGroupRowsEnv.data(), "100");
  std::vector<MemtableNodeRow> rows;
  for (std::uint64_t i = 0; i < 450; ++i)
    rows.push_back(live_row(i, {{"n", PropertyValue::i64(static_cast<std::int64_t>(i))}}, {0}));
  auto written = write_node_sst(core::LabelDef{"", {}}, rows);
  ASSERT_TRUE(written.has_value());
  auto reader = put_object(written->bytes_);

  auto md = reader.get_metadata();
  ASSERT_TRUE(md.has_value()) << md.error().display();
  EXPECT_EQ((*md)->file_->num_row_groups(), 5);
  EXPECT_EQ(recorder_->single, (std::vector<ByteRange>{{0, written->bytes_.size()}}));

  // A reader handed the metadata asks the store for nothing to answer it, whatever the size says.
  store_->reset_counts();
  NodeSstObjectReader with_md(store_, path_, 0, *md);
  ASSERT_TRUE(with_md.get_metadata().has_value());
  EXPECT_EQ(gets(), 0u);

  NodeSstObjectReader rows_reader(store_, path_, written->bytes_.size(), *md);
  // Groups 1 and 3 hold ids 100 to 199 and 300 to 399. No projection means that the columns are
  // all read.
  auto batches = rows_reader.read_row_groups({1, 3}, std::nullopt);
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  EXPECT_EQ(gets(), 1u);
  ASSERT_EQ(recorder_->multi.size(), 1u);
  EXPECT_EQ(recorder_->multi[0].size(), 2u * 6u);  // six leaf columns in each of two row groups
  // The label declares no properties, so "n" travels in the overflow and is still found by name.
  auto found = decode_node_batch(*batches, {}, node_id(342).bytes(), std::vector<std::string>{"Label"}, "");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std::get<NodeSstRow>(*found).properties_.at("n"), PropertyValue::i64(342));
  // Id 250 is in the file, but in group 2, which was not read. Not found therefore speaks only for
  // the batches passed in.
  EXPECT_TRUE(std::holds_alternative<NodeSstNotFound>(*decode_node_batch(*batches, {}, node_id(250).bytes(), {}, "")));

  // A projection fetches only the chunks of its columns.
  recorder_->multi.clear();
  auto ids_only = rows_reader.read_row_groups({0}, std::vector<int>{0});
  ASSERT_TRUE(ids_only.has_value());
  ASSERT_EQ(recorder_->multi.size(), 1u);
  EXPECT_EQ(recorder_->multi[0].size(), 1u);
  EXPECT_EQ(ids_only->front()->num_columns(), 1);
}

TEST_F(RangedReader, StoreFailuresSurfaceAsExternalErrors) {
  auto written = write_node_sst(core::LabelDef{"", {}}, std::vector{live_row(1, {})});
  auto reader = put_object(written->bytes_);
  // The count starts at this call, so the next get fails whatever went before.
  store_->fail_nth(store::StoreOp::Get, 1, store::StoreError::generic("MemoryObjectStore", "boom"));
  auto md = reader.get_metadata();
  ASSERT_FALSE(md.has_value());
  EXPECT_EQ(md.error().kind_, ParquetReadError::Kind::External);
  ASSERT_TRUE(md.error().store_error_.has_value());
  EXPECT_EQ(*md.error().store_error_, store::StoreError::generic("MemoryObjectStore", "boom"));

  // The fault is used up by one get, and the same reader now succeeds, so an earlier failure does
  // not stick to it.
  auto loaded = *reader.get_metadata();
  // With the metadata already supplied, the next request is the one for the column chunks, so the
  // second fault strikes there and not at the footer.
  NodeSstObjectReader with_md(store_, path_, written->bytes_.size(), loaded);
  store_->fail_nth(store::StoreOp::Get, 1, store::StoreError::generic("MemoryObjectStore", "chunks lost"));
  auto batches = with_md.read_row_groups({0}, std::nullopt);
  ASSERT_FALSE(batches.has_value());
  EXPECT_EQ(batches.error().kind_, ParquetReadError::Kind::External);
  EXPECT_EQ(*batches.error().store_error_, store::StoreError::generic("MemoryObjectStore", "chunks lost"));
}

}  // namespace
}  // namespace korvel::table
