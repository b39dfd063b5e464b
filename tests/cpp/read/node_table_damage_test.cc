// A damaged node table never answers differently: every read of a table with one byte changed
// either fails as corruption or gives exactly the answer of the sound table.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "read_world.h"

namespace korvel::read {
namespace {

using core::PropertyValue;
using testing::live;
using testing::nid;
using testing::props;
using testing::ReadWorld;

// One full set of reads at a single threshold. Results are kept with their errors, so a failed
// read can be judged later instead of ending the test here.
struct Answers {
  std::vector<core::StorageResult<NodeAnswer>> lookups;
  core::StorageResult<std::vector<NodeView>> scan;
};

// Takes a new snapshot on each call, so the reads start from whatever object is stored at that
// moment. Ids 0 and 7 lie outside the six nodes of the table, so lookups that find nothing are
// compared too.
Answers read_all(ReadWorld& w, std::uint64_t threshold) {
  auto snap = w.snapshot();
  snap->set_ranged_read_threshold(threshold);
  Answers out{{}, snap->scan_label("P")};
  for (std::uint8_t i = 0; i <= 7; ++i) out.lookups.push_back(snap->lookup_node_by_id(nid(i)));
  return out;
}

// Empty when `got` is the sound answer or a corruption error; otherwise what went wrong.
template <class T>
std::string judge(const core::StorageResult<T>& got, const core::StorageResult<T>& want) {
  // Only `got` may be an error here: `want` is dereferenced below without a check, so the caller
  // has to make sure first that the sound answers succeeded.
  if (!got) {
    if (got.error().template get_if<core::StorageError::Corrupted>()) return {};
    return "other error: " + got.error().display();
  }
  return *got == *want ? std::string{} : std::string("different answer");
}

TEST(NodeTableDamage, EveryChangedByteFailsAsCorruptionOrAnswersAsBefore) {
  ReadWorld w;
  w.declare_label(core::LabelDef{"P",
                                 {core::PropertyDefRepr{"age", core::DataType::of(core::DataTypeKind::Int64)},
                                  core::PropertyDefRepr{"name", core::DataType::of(core::DataTypeKind::Utf8)}}});
  std::vector<testing::Version> versions;
  // Name lengths run from 1 to 6 and `extra` is not declared by the label, so the table holds both
  // declared and undeclared properties.
  for (std::uint8_t i = 1; i <= 6; ++i)
    versions.push_back(live(nid(i), 10 + i, {"P"},
                            props({{"age", PropertyValue::i64(100 * i)},
                                   {"name", PropertyValue::str(std::string(i, 'a'))},
                                   {"extra", PropertyValue::boolean(i % 2 == 0)}})));
  const std::string path = w.add_table(versions, {.scope = "P"}).path_;
  const core::SstDescriptor table = w.manifest().ssts_.back();
  auto sound = w.snapshot()->fetch_object(table);
  ASSERT_TRUE(sound.has_value());
  // A private copy of the sound bytes, because the stored object is overwritten in every round
  // below and each round must differ from the sound table in one byte only.
  const std::vector<std::uint8_t> original(sound->data(), sound->data() + sound->size());

  // The largest threshold makes the reads fetch whole objects and 0 makes them fetch ranges; each
  // road is compared with its own sound answers.
  constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();
  std::map<std::uint64_t, Answers> want;
  for (std::uint64_t threshold : {kWhole, std::uint64_t{0}}) {
    want.emplace(threshold, read_all(w, threshold));
    const Answers& a = want.at(threshold);
    ASSERT_TRUE(a.scan.has_value()) << a.scan.error().display();
    ASSERT_EQ(a.scan->size(), 6u);
    for (const auto& l : a.lookups) ASSERT_TRUE(l.has_value()) << l.error().display();
  }

  std::size_t corrupted = 0;
  for (std::size_t at = 0; at < original.size(); ++at) {
    auto damaged = original;
    // Flipping all eight bits guarantees a different byte whatever its value was, for example 0x50
    // becomes 0xAF.
    damaged[at] ^= 0xFF;
    w.put(path, base::Bytes::from_vector(damaged));
    for (std::uint64_t threshold : {kWhole, std::uint64_t{0}}) {
      const Answers got = read_all(w, threshold);
      const Answers& sound_answers = want.at(threshold);
      bool failed = !got.scan.has_value();
      std::string fault = judge(got.scan, sound_answers.scan);
      // Stops at the first fault so that its message is the one reported; lookups after it are
      // neither judged nor counted as failed.
      for (std::size_t i = 0; i < got.lookups.size() && fault.empty(); ++i) {
        failed = failed || !got.lookups[i].has_value();
        fault = judge(got.lookups[i], sound_answers.lookups[i]);
      }
      EXPECT_EQ(fault, "") << "byte " << at << " of " << original.size() << (threshold ? " whole" : " ranged");
      if (failed) ++corrupted;
    }
  }
  // Each byte is tried on two roads, so the count can reach twice the size. For 1000 bytes there
  // are 2000 runs and at least 1001 must fail, which one road alone cannot supply. Without this
  // check the test would also pass if the damage were never noticed.
  EXPECT_GT(corrupted, original.size());  // most bytes matter, on both roads
}

}  // namespace
}  // namespace korvel::read

namespace korvel::read {
namespace {

// A table of several row groups of more rows than are read page by page, whose groups a scan
// decodes side by side: sound, it scans alike on
// both roads; with one or more groups damaged, the scan fails as corruption.
TEST(NodeTableDamage, AScanOfManyRowGroupsFailsAsCorruptionWhicheverGroupsAreDamaged) {
  ReadWorld w;
  w.declare_label(core::LabelDef{"P", {core::PropertyDefRepr{"age", core::DataType::of(core::DataTypeKind::Int64)}}});
  std::vector<testing::Version> versions;
  for (std::uint8_t i = 1; i <= 100; ++i)
    versions.push_back(live(nid(i), 10 + i, {"P"},
                            props({{"age", PropertyValue::i64(1000 * i)}, {"s", PropertyValue::str(std::string(i, 'q'))}})));
  const std::string path = w.add_table(versions, {.scope = "P", .row_group_rows = 20}).path_;
  auto sound = w.snapshot()->fetch_object(w.manifest().ssts_.back());
  ASSERT_TRUE(sound.has_value());
  const std::vector<std::uint8_t> original(sound->data(), sound->data() + sound->size());
  // The Arrow buffer only points at the bytes of `sound` and does not own them, so `sound` has to
  // stay alive while the footer is parsed.
  auto meta = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(
                                                   sound->data(), static_cast<std::int64_t>(sound->size()))))
                  ->metadata();
  // 100 rows at 20 per group give groups 0 to 4, the range that the damage lists below index into.
  ASSERT_EQ(meta->num_row_groups(), 5);
  // A byte inside the last column chunk of group g.
  auto inside = [&](int g) {
    // For a chunk that begins with its data page this is the third byte from its end: offset 400
    // and size 120 give 517, where the last byte is 519.
    auto chunk = meta->RowGroup(g)->ColumnChunk(meta->num_columns() - 1);
    return static_cast<std::size_t>(chunk->data_page_offset() + chunk->total_compressed_size() - 3);
  };
  auto scan = [&](std::uint64_t threshold) {
    auto snap = w.snapshot();
    snap->set_ranged_read_threshold(threshold);
    return snap->scan_label("P");
  };
  constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();
  const auto want = scan(kWhole);
  ASSERT_TRUE(want.has_value()) << want.error().display();
  ASSERT_EQ(want->size(), 100u);
  EXPECT_EQ(scan(0), want);
  // Covers a middle group, the last group, and two or three groups at once, so that several
  // failures can meet in one scan.
  for (const std::vector<int>& damaged : std::vector<std::vector<int>>{{1}, {4}, {1, 3}, {0, 2, 4}}) {
    auto bytes = original;
    // XOR with a non-zero value always changes the byte, and each group is listed once, so no
    // change is undone.
    for (int g : damaged) bytes[inside(g)] ^= 0x5A;
    w.put(path, base::Bytes::from_vector(bytes));
    for (std::uint64_t threshold : {kWhole, std::uint64_t{0}}) {
      const auto got = scan(threshold);
      ASSERT_FALSE(got.has_value()) << damaged.size() << " groups damaged, " << (threshold ? "whole" : "ranged");
      EXPECT_TRUE(got.error().get_if<core::StorageError::Corrupted>()) << got.error().display();
    }
  }
}

}  // namespace
}  // namespace korvel::read
