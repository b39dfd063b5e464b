// Node tables end to end: write, open, point reads and the statistics recorded on the way.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <cmath>

#include <fmt/format.h>

#include "korvel/base/hash.h"

#include "korvel/table/node_reader.h"
#include "korvel/table/node_schema.h"
#include "korvel/table/node_writer.h"
#include "korvel/table/parquet_write_settings.h"
#include "node_table_fixture.h"

namespace korvel::table {
namespace {

using core::DataType;
using core::DataTypeKind;
using core::PropertyValue;
using core::StatScalar;
using namespace testing;

NodeIdBytes id_bytes(std::uint64_t n) { return node_id(n).bytes(); }

// Failures are recorded with EXPECT because gtest's ASSERT macros return void and cannot be used
// in a function that returns a value. On failure the caller gets a default-constructed result, so
// the test runs on and its later expectations may fail as well; the first message is the one that
// counts.
NodeSstWriteResult write_ok(const core::LabelDef& label, const std::vector<MemtableNodeRow>& rows) {
  auto written = write_node_sst(label, rows);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
  return written ? std::move(*written) : NodeSstWriteResult{};
}

// The Arrow buffer merely points at the caller's bytes, which must live until this call returns.
// The metadata is decoded into objects of its own, so callers may pass the bytes of a temporary
// and keep the result. Bytes that are not a Parquet file make Open throw.
std::shared_ptr<parquet::FileMetaData> footer_of(const base::Bytes& bytes) {
  auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  return parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer))->metadata();
}

// Ids run from 0 to n - 1 in ascending order, as the writer demands. The record is encoded once
// before the loop because the rows all carry the same payload, which also makes the resulting file
// compress well.
std::vector<MemtableNodeRow> plain_rows(std::uint64_t n) {
  std::vector<MemtableNodeRow> rows;
  rows.reserve(n);
  const auto record = core::NodeWriteRecord{{{"k", PropertyValue::i64(1)}}, 1, {0}}.to_json();
  for (std::uint64_t i = 0; i < n; ++i) rows.push_back(MemtableNodeRow{node_id(i), i + 1, *record});
  return rows;
}

// The last entry, "none", gets no value from every_type_values, so its column stays entirely null.
// The map there in turn carries "extra", which is not declared here and therefore has no column of
// its own.
const std::vector<core::PropertyDefRepr> kEveryType = {
    prop("b", t(DataTypeKind::Bool)),          prop("i32", t(DataTypeKind::Int32)),
    prop("i64", t(DataTypeKind::Int64)),       prop("f32", t(DataTypeKind::Float32)),
    prop("f64", t(DataTypeKind::Float64)),     prop("s", t(DataTypeKind::Utf8)),
    prop("ls", t(DataTypeKind::LargeUtf8)),    prop("bin", t(DataTypeKind::Binary)),
    prop("d", t(DataTypeKind::Date32)),        prop("ts", t(DataTypeKind::TimestampMicrosUtc)),
    prop("fv", DataType::float_vector(2)),     prop("qv", DataType::int8_vector(3)),
    prop("j", t(DataTypeKind::Json)),          prop("none", t(DataTypeKind::Int64))};

// The numbers are picked to survive the trip exactly: halves and quarters have exact binary forms,
// so the Float32 cell for k = 3 holds 1.5 with no rounding. Negated fields reverse the order, so
// the largest k gives the smallest i32. Keep k small, since the casts to 8 bits would wrap.
core::PropertyMap every_type_values(std::int64_t k) {
  return {{"b", PropertyValue::boolean(k % 2 == 0)},
          {"i32", PropertyValue::i64(-k)},
          {"i64", PropertyValue::i64(k * 1000000000000LL)},
          {"f32", PropertyValue::f64(0.5 * static_cast<double>(k))},
          {"f64", PropertyValue::f64(-1.25 * static_cast<double>(k))},
          {"s", PropertyValue::str("s" + std::to_string(k))},
          {"ls", PropertyValue::str("large " + std::to_string(k))},
          {"bin", PropertyValue::bytes({0, static_cast<std::uint8_t>(k), 255})},
          {"d", PropertyValue::date(static_cast<std::int32_t>(-k))},
          {"ts", PropertyValue::datetime(k * 1000)},
          {"fv", PropertyValue::vec({1.5f, static_cast<float>(k)})},
          {"qv", PropertyValue::vec_i8({1, -2, static_cast<std::int8_t>(k)}, 0.25f)},
          {"j", PropertyValue::list({PropertyValue::i64(k), PropertyValue::map({{"x", PropertyValue::null()}})})},
          {"extra", PropertyValue::str("overflow " + std::to_string(k))}};
}

TEST(NodeTable, EveryDeclaredTypeRoundTripsThroughWriteOpenAndRead) {
  const core::LabelDef label{"Thing", kEveryType};
  std::vector<MemtableNodeRow> rows;
  // The labels are given as indices 2 and 0 into the dictionary used for reading, which stand for
  // C and A. They come back as a set, so their order here does not matter.
  for (std::int64_t k = 1; k <= 3; ++k) rows.push_back(live_row(k, every_type_values(k), {2, 0}, 10 + k, 4));
  // Id 9 leaves a gap after 3, which gives the lookups below an id that lies inside the key range
  // yet is absent.
  rows.push_back(tombstone_row(9, 50));
  const auto written = write_ok(label, rows);
  EXPECT_EQ(written.row_count_, 4u);
  EXPECT_EQ(written.tombstone_count_, 1u);
  // Keys and sequence numbers cover the tombstone too: the largest key is 9 and the largest LSN
  // 50, both from that row, while the smallest LSN is 10 + 1 from the first live row.
  EXPECT_EQ(written.min_key_, id_bytes(1));
  EXPECT_EQ(written.max_key_, id_bytes(9));
  EXPECT_EQ(written.min_lsn_, 11u);
  EXPECT_EQ(written.max_lsn_, 50u);
  EXPECT_EQ(written.schema_version_min_, 0u);  // the tombstone row counts
  EXPECT_EQ(written.schema_version_max_, 4u);
  EXPECT_FALSE(written.bloom_.has_value());

  auto opened = open_node_sst(label, written.bytes_);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const std::vector<std::string> dict = {"A", "B", "C"};
  for (std::int64_t k = 1; k <= 3; ++k) {
    auto found = read_node_sst_rows(*opened, kEveryType, id_bytes(k), dict, "");
    ASSERT_TRUE(found.has_value()) << found.error().display();
    // A lookup yields one of three alternatives, so a null pointer here means that the id came
    // back as a tombstone or as not found.
    auto* row = std::get_if<NodeSstRow>(&*found);
    ASSERT_NE(row, nullptr);
    // Comparing the whole map checks two more things: the undeclared "extra" is merged back in
    // beside the typed columns, and the null cell of "none" yields no entry at all rather than an
    // entry holding null.
    auto expected = every_type_values(k);
    // Typed cells widen on the way back: Int32 to I64 (already), Float32 to F64 exactly.
    EXPECT_EQ(row->properties_, expected);
    EXPECT_EQ(row->labels_, (LabelSet{"A", "C"}));
    EXPECT_EQ(row->lsn_, static_cast<std::uint64_t>(10 + k));
    EXPECT_EQ(row->schema_version_, 4u);
  }
  // A deleted id is reported differently from a missing one and keeps the LSN of its deletion.
  auto tomb = read_node_sst_rows(*opened, kEveryType, id_bytes(9), dict, "");
  EXPECT_EQ(std::get<NodeSstTombstone>(*tomb).lsn_, 50u);
  // Id 5 falls between the stored 3 and 9, while id 0 lies below the smallest key, so a miss is
  // checked both inside and outside the key range.
  EXPECT_TRUE(std::holds_alternative<NodeSstNotFound>(*read_node_sst_rows(*opened, kEveryType, id_bytes(5), dict, "")));
  EXPECT_TRUE(std::holds_alternative<NodeSstNotFound>(*read_node_sst_rows(*opened, kEveryType, id_bytes(0), dict, "")));
}

TEST(NodeTable, PropertyStatisticsComeFromTheFooter) {
  const core::LabelDef label{"Thing", kEveryType};
  std::vector<MemtableNodeRow> rows;
  for (std::int64_t k = 1; k <= 3; ++k) rows.push_back(live_row(k, every_type_values(k)));
  // A live row without properties puts one null in each typed column, which is where the null
  // counts of 1 below come from.
  rows.push_back(live_row(4, {}));
  const auto written = write_ok(label, rows);
  // There is one entry per declared property, even for a column without values; the undeclared
  // "extra" gets none.
  ASSERT_EQ(written.property_stats_.size(), kEveryType.size());
  // Statistics are named after the column, so the lookup adds the "prop_" prefix. A miss records a
  // failure and returns an empty entry, which keeps the remaining checks running.
  auto stats = [&](std::string_view name) {
    for (const auto& s : written.property_stats_)
      if (s.name_ == "prop_" + std::string(name)) return s;
    ADD_FAILURE() << name;
    return core::PropertyColumnStats{};
  };
  // The values are -1, -2 and -3 for k = 1 to 3, so the minimum comes from the last of them.
  EXPECT_EQ(stats("i32").min_, StatScalar::int32(-3));
  EXPECT_EQ(stats("i32").max_, StatScalar::int32(-1));
  EXPECT_EQ(stats("i32").null_count_, 1u);
  EXPECT_EQ(stats("d").min_, StatScalar::date32(-3));
  EXPECT_EQ(stats("ts").max_, StatScalar::timestamp_micros_utc(3000));
  // The bound has the type of the column, not of the value handed in: 0.5 * 3 was given as a
  // double and comes back as a 32-bit 1.5.
  EXPECT_EQ(stats("f32").max_, StatScalar::float32(1.5f));
  EXPECT_EQ(stats("s").min_, StatScalar::utf8("s1"));
  EXPECT_EQ(stats("ls").max_, StatScalar::large_utf8("large 3"));
  EXPECT_EQ(stats("b").min_, StatScalar::boolean(false));
  // JSON cells are bounded as raw bytes, so this minimum follows the encoded text and says nothing
  // about the order of the values inside.
  EXPECT_EQ(stats("j").min_->kind(), StatScalar::Kind::Binary);
  // The float vector column reports no nulls although the fourth row has no vector, whereas the
  // int8 vector column counts that row. A zero for a float vector is therefore no proof that each
  // row has one.
  const auto fv = stats("fv");
  EXPECT_EQ(fv.null_count_, 0u);
  EXPECT_FALSE(fv.min_ || fv.max_ || fv.ndv_estimate_);
  const auto qv = stats("qv");
  EXPECT_EQ(qv.null_count_, 1u);
  EXPECT_FALSE(qv.min_ || qv.ndv_estimate_);
  const auto none = stats("none");
  EXPECT_EQ(none.null_count_, 4u);
  EXPECT_FALSE(none.min_ || none.max_ || none.ndv_estimate_);
  ASSERT_TRUE(stats("i64").ndv_estimate_.has_value());
  // This is the size of the stored estimate, not a number of distinct values; the column holds
  // just three.
  EXPECT_EQ(stats("i64").ndv_estimate_->size(), 1032u);
  EXPECT_FALSE(stats("j").ndv_estimate_.has_value());
}

TEST(NodeTable, EmptyInputIsAValidTableWithoutRowGroups) {
  const core::LabelDef label{"", {prop("age", t(DataTypeKind::Int64))}};
  const auto written = write_ok(label, {});
  EXPECT_EQ(written.row_count_, 0u);
  EXPECT_EQ(written.min_key_, NodeIdBytes{});
  // With no rows the minimum stays at the largest value and the maximum at 0, the starting points
  // of a running minimum and maximum. Since the minimum then exceeds the maximum, check the row
  // count before using these as a range.
  EXPECT_EQ(written.min_lsn_, UINT64_MAX);
  EXPECT_EQ(written.max_lsn_, 0u);
  EXPECT_EQ(written.schema_version_min_, UINT64_MAX);
  EXPECT_FALSE(written.bloom_.has_value());
  ASSERT_EQ(written.property_stats_.size(), 1u);
  // A declared property keeps its entry with a null count of 0 and no bounds, so code that pairs
  // statistics with the schema needs no special case for an empty table.
  EXPECT_EQ(written.property_stats_[0], (core::PropertyColumnStats{"prop_age", 0, {}, {}, {}}));
  EXPECT_EQ(footer_of(written.bytes_)->num_row_groups(), 0);
  auto opened = open_node_sst(label, written.bytes_);
  EXPECT_TRUE(opened.has_value()) << opened.error().display();
}

TEST(NodeTable, FileLayoutFollowsTheWriterSettings) {
  // The counts below rest on the default row group size, so they hold while the environment
  // variable for it is unset: 300000 rows fill two groups of 131072 and leave 37856.
  const auto written = write_ok(core::LabelDef{"", {}}, plain_rows(300000));
  auto md = footer_of(written.bytes_);
  ASSERT_EQ(md->num_row_groups(), 3);
  EXPECT_EQ(md->RowGroup(0)->num_rows(), 131072);
  EXPECT_EQ(md->RowGroup(1)->num_rows(), 131072);
  EXPECT_EQ(md->RowGroup(2)->num_rows(), 37856);
  EXPECT_EQ(md->schema()->group_node()->name(), "arrow_schema");
  EXPECT_TRUE(md->key_value_metadata()->Contains("ARROW:schema"));
  auto row_group = md->RowGroup(0);  // outlives the chunk, which refers into it
  auto chunk = row_group->ColumnChunk(0);
  EXPECT_EQ(chunk->compression(), parquet::Compression::ZSTD);
  EXPECT_TRUE(chunk->is_stats_set());
  // Statistics are kept per column chunk; no page-level column index is written.
  EXPECT_FALSE(chunk->GetColumnIndexLocation().has_value());
  // The bloom rides along exactly when the file reaches the side-car threshold.
  EXPECT_EQ(written.bloom_.has_value(), written.bytes_.size() >= kBloomMinTableBytes);
  // Whether the threshold is reached depends on how well the rows compress, so the key count is
  // checked only if there is a filter.
  if (written.bloom_) {
    EXPECT_EQ(written.bloom_->key_count(), 300000u);
  }
}

TEST(NodeTable, BloomOnlyForLargeFiles) {
  // Incompressible overflow text makes the file large.
  std::vector<MemtableNodeRow> rows;
  // The seed is fixed so that each run builds the same rows, and it must not be zero, because the
  // shift and xor steps below would then yield zero forever.
  std::uint64_t x = 88172645463325252ULL;
  for (std::uint64_t i = 0; i < 6000; ++i) {
    std::string noise;
    for (int k = 0; k < 8; ++k) {
      // The comma operator runs the three steps in order, each on the result of the one before.
      // The state carries over from row to row, so rows do not start the sequence again; eight
      // numbers give up to 160 digits per row.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      noise += std::to_string(x);
    }
    rows.push_back(live_row(i, {{"noise", PropertyValue::str(noise)}}));
  }
  const auto written = write_ok(core::LabelDef{"", {}}, rows);
  // If the rows ever compress below the threshold, the test stops here instead of blaming the
  // filter.
  ASSERT_GE(written.bytes_.size(), kBloomMinTableBytes);
  ASSERT_TRUE(written.bloom_.has_value());
  EXPECT_EQ(written.bloom_->key_count(), 6000u);
  // A Bloom filter never denies a key that was added, so this must hold. An absent id is not
  // tried, as a false positive would be legitimate.
  EXPECT_TRUE(written.bloom_->contains(id_bytes(5999)));
  EXPECT_FALSE(write_ok(core::LabelDef{"", {}}, plain_rows(10)).bloom_.has_value());
}

TEST(NodeTable, RowGroupSizeFromTheEnvironment) {
  // A leading plus is accepted; spaces, a minus sign, zero, empty text and letters fall back to
  // 131072. The two long numbers mark the edge of 64 bits: 18446744073709551615 still fits and is
  // taken as it is, and one more overflows and gives the default.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 131072}, {"+5000", 5000}, {" 5000", 131072}, {"5000 ", 131072}, {"-1", 131072}, {"0", 131072},
      {"", 131072}, {"abc", 131072}, {"18446744073709551616", 131072}, {"18446744073709551615", UINT64_MAX}, {"7", 7}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_row_group_rows(text), expected) << text.value_or("<unset>");
    ScopedEnv env(kRowGroupRowsEnv.data(), text);
    EXPECT_EQ(row_group_rows_from_env(), expected);
  }
  ScopedEnv env(kRowGroupRowsEnv.data(), "+5000");
  // At 5000 rows per group, 12000 rows make groups of 5000, 5000 and 2000.
  auto md = footer_of(write_ok(core::LabelDef{"", {}}, plain_rows(12000)).bytes_);
  ASSERT_EQ(md->num_row_groups(), 3);
  EXPECT_EQ(md->RowGroup(2)->num_rows(), 2000);
}

TEST(NodeTable, WriterRefusals) {
  auto error_of = [](const core::LabelDef& label, const std::vector<MemtableNodeRow>& rows) {
    auto written = write_node_sst(label, rows);
    EXPECT_FALSE(written.has_value());
    return written ? std::string() : written.error().display();
  };
  // The label is checked even when there are no rows to write.
  EXPECT_EQ(error_of(core::LabelDef{"Person", {prop("prop_x", t(DataTypeKind::Int64))}}, {}),
            "invariant violation: label 'Person' contains invalid property 'prop_x': schema error: property name "
            "'prop_x' uses the reserved 'prop_' prefix");
  // Equal ids are refused as well, so the order must be strictly ascending. The message shows just
  // the start of each id, which is why different ids can look alike in it.
  EXPECT_EQ(error_of(core::LabelDef{"", {}}, {live_row(2, {}), live_row(2, {})}),
            "invariant violation: node SST rows must be sorted by node_id ascending; observed 01000000\u2026 after "
            "01000000\u2026 at row 1");
  // An id out of order right after a batch boundary is caught at row 0 of the second batch.
  auto rows = plain_rows(kNodeBatchRows + 1);
  // The last row is alone in the second batch. Catching it shows that the previous id is carried
  // across the boundary, although the row number in the message starts again with each batch.
  rows.back().node_id_ = node_id(3);
  EXPECT_EQ(error_of(core::LabelDef{"", {}}, rows),
            "invariant violation: node SST rows must be sorted by node_id ascending; observed 01000000\u2026 after "
            "01000000\u2026 at row 0");
  EXPECT_EQ(error_of(core::LabelDef{"", {prop("v", DataType::int8_vector(2147483644))}}, {}),
            "invariant violation: property 'v' declares a Int8Vector of dim 2147483644, beyond what one column can "
            "hold");
}

// Rows over several batches, tombstones and labels among them, with a typed column and overflow.
constexpr std::uint64_t kSpanningRows = 4 * kNodeBatchRows + 77;
// Only "k" is declared; the "name" that some rows carry has no column and goes to the overflow.
const core::LabelDef kSpanningLabel{"Person", {prop("k", t(DataTypeKind::Int64))}};

// The rows depend on nothing but their index, and a digest below pins the file made from them, so
// changing any formula here changes that digest. Rows 5, 102, 199 and so on are tombstones, and
// every id divisible by three gets a name unless it is one of them.
std::vector<MemtableNodeRow> batch_spanning_rows() {
  std::vector<MemtableNodeRow> rows;
  rows.reserve(kSpanningRows);
  for (std::uint64_t i = 0; i < kSpanningRows; ++i) {
    if (i % 97 == 5) {
      rows.push_back(tombstone_row(i, i + 1));
      continue;
    }
    core::PropertyMap props{{"k", PropertyValue::i64(static_cast<std::int64_t>(i * 7 % 1000))}};
    if (i % 3 == 0) props.emplace("name", PropertyValue::str(fmt::format("n{}", i % 5000)));
    rows.push_back(live_row(i, std::move(props), {static_cast<std::uint32_t>(i % 4)}));
  }
  return rows;
}

// Batches are decoded side by side, yet the table is the one a walk batch by batch writes, and the
// observer sees every live row once, in row order, with its own record.
TEST(NodeTable, ManyBatchesWriteTheSameBytesAndShowTheRowsInOrder) {
  const auto rows = batch_spanning_rows();
  std::vector<std::size_t> seen;
  std::size_t wrong_records = 0;
  auto written = write_node_sst(kSpanningLabel, rows, [&](const MemtableNodeRow& row, const core::NodeWriteRecord& record) {
    // The index is found by pointer subtraction, which works only while the writer hands over
    // references to the caller's own elements. Passing a copy would make this undefined.
    seen.push_back(static_cast<std::size_t>(&row - rows.data()));
    if (record != *core::NodeWriteRecord::from_json(row.upsert_->view())) ++wrong_records;
  });
  ASSERT_TRUE(written) << written.error().display();
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].upsert_) live.push_back(i);
  EXPECT_EQ(seen, live);
  EXPECT_EQ(wrong_records, 0u);
  EXPECT_EQ(written->row_count_, kSpanningRows);
  EXPECT_EQ(written->tombstone_count_, rows.size() - live.size());
  // The digest covers the whole file, so it also moves when the encoding, the compression settings
  // or the output of the Parquet and compression libraries change, not just when batches are
  // combined wrongly.
  EXPECT_EQ(fmt::format("{:016x}", base::xxh3_64(written->bytes_.view())), "4a6bafe24ef7fe96");
}

// Of two faults the one a walk in row order meets first wins: a payload that does not decode
// fails its batch's build, an id out of order fails when its batch is written.
TEST(NodeTable, ManyBatchesFailAtTheFirstFaultInRowOrder) {
  enum Fault { Undecodable, Misordered };
  // Each fault sits at row `batch` of its batch, so that no two give the same text.
  const auto place = [](std::vector<MemtableNodeRow>& rows, Fault fault, std::size_t batch) {
    // In batch 0 the misplaced id lands on row 0, which has no predecessor; the fault shows at row
    // 1, whose own id is 1 too. In later batches id 1 is smaller than the id before it, so the
    // changed row itself is refused.
    MemtableNodeRow& row = rows[batch * kNodeBatchRows + batch];
    // The JSON breaks off after the colon, and the number of trailing spaces differs by batch,
    // which moves the point where the input ends.
    if (fault == Undecodable) row.upsert_ = base::Bytes::copy_of("{\"properties\":" + std::string(batch, ' '));
    else row.node_id_ = node_id(1);
  };
  // Each call of error_of works on a fresh copy of these rows, so faults from one case do not leak
  // into the next.
  const auto clean = batch_spanning_rows();
  const auto error_of = [&](std::vector<std::pair<Fault, std::size_t>> faults) {
    auto rows = clean;
    for (const auto& [fault, batch] : faults) place(rows, fault, batch);
    auto written = write_node_sst(kSpanningLabel, rows);
    EXPECT_FALSE(written.has_value());
    return written ? std::string() : written.error().display();
  };
  // The first fault is always in the earlier batch. Pairs of different kinds matter most: with an
  // id out of order in batch 0 and a bad payload in batch 1, the decoding error may be found
  // sooner but must not be the one reported.
  const struct {
    Fault first;
    std::size_t first_batch;
    Fault second;
    std::size_t second_batch;
  } cases[] = {
      {Undecodable, 1, Undecodable, 3},
      {Misordered, 0, Undecodable, 1},
      {Misordered, 1, Undecodable, 2},
      {Undecodable, 1, Misordered, 3},
      {Misordered, 2, Misordered, 4},
  };
  for (const auto& c : cases) {
    const std::string alone = error_of({{c.first, c.first_batch}});
    // If both faults gave the same text, the comparison below would pass whichever of them was
    // reported.
    EXPECT_NE(alone, error_of({{c.second, c.second_batch}}));
    EXPECT_EQ(error_of({{c.first, c.first_batch}, {c.second, c.second_batch}}), alone)
        << c.first << "@" << c.first_batch << " " << c.second << "@" << c.second_batch;
  }
}

}  // namespace
}  // namespace korvel::table
