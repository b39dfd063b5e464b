// The edge-index side-car and the property streams written as several zstd frames: a table in the
// earlier layout (one frame per stream, no side-car) and the same table in the new one read alike
// through every reader; the side-car makes a key's first read small; a damaged side-car is a
// corrupted artefact at its path; a damaged frame fails exactly the reads that need it.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <zstd.h>

#include <random>
#include <set>

#include "counting_store.h"
#include "edge_test_support.h"
#include "korvel/base/hash.h"
#include "korvel/store/memory_store.h"
#include "korvel/table/edge_index_sidecar.h"
#include "korvel/table/edge_table_probe.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/table/prop_stream_writer.h"

namespace korvel::table {
namespace {

using testing::get_le;
using testing::CountingStore;
using testing::id_of;
using testing::map_file;
using testing::put_le;
using testing::rec;

const store::ObjectPath kTable = store::ObjectPath::from_text("ns/sst/level0/t-edges-fwd-knows.csr");
const store::ObjectPath kIndex = store::ObjectPath::from_text("ns/sst/level0/t-edges-fwd-knows.eidx");
const core::EdgeTypeDef kDecl{"knows", "A", "B", {{"w", core::DataType::of(core::DataTypeKind::Int64), true, false, false}}};

core::NodeId key_of(std::uint64_t k) { return id_of(k * 1000 + 5, k); }

// 20,000 keys of one to three partners, LSNs that differ and some tombstones; key 8,000 is a hub
// of 3,000 partners whose rows cross a frame boundary, and keys 100 to 139 hubs of 1,200 partners
// one after another, whose blocks take the side-car's marks closer together than every 256th key.
// With `bad_text_at`, that edge's overflow text is not UTF-8, so its record batch fails its check.
EdgeSstWriteResult large_table(std::optional<std::uint64_t> bad_text_at = std::nullopt) {
  std::mt19937_64 rng(11);
  std::vector<EdgeSstRecord> records;
  std::uint64_t i = 0;
  for (std::uint64_t k = 0; k < 20'000; ++k) {
    std::set<core::NodeId> partners;
    const std::uint64_t n = k == 8'000 ? 3'000 : k >= 100 && k < 140 ? 1'200 : 1 + k % 3;
    while (partners.size() < n) partners.insert(id_of(3, rng() % 1'000'000));
    for (const auto& p : partners) {
      auto r = rec(key_of(k), p, 1 + (i * 7919) % 1'000'003, i % 13 == 0);
      r.declared.resize(1);
      if (i % 2) r.declared[0] = std::to_string(i % 1000);
      if (i % 3 == 0) r.overflow_json = fmt::format(R"({{"note":"n{}"}})", i);
      if (i == bad_text_at) r.overflow_json = "{\"note\":\"\xff\"}";
      records.push_back(std::move(r));
      ++i;
    }
  }
  auto written = write_edge_sst("knows", kDecl, records, EdgeDirection::Forward);
  EXPECT_TRUE(written.has_value());
  return std::move(*written);
}

// The table as the earlier writer laid it out: each stream one zstd frame over the whole stream.
std::vector<std::uint8_t> one_frame_streams(const std::vector<std::uint8_t>& f) {
  const auto m = map_file(f);
  EXPECT_TRUE(m.has_value());
  base::LeWriter out;
  std::vector<std::uint8_t> header(f.begin(), f.begin() + kEdgeHeaderSize);
  header[kHeaderFormatMinorAt] = 0;  // nor chunk hashes
  out.bytes(header);
  std::vector<SectionEntry> entries;
  for (SectionEntry e : m->entries) {
    if (e.kind == kSectionChunkHashes) continue;
    std::vector<std::uint8_t> bytes(f.begin() + e.offset, f.begin() + e.offset + e.length);
    if (e.kind == kSectionPropertyStream) {
      std::vector<std::uint8_t> raw(64 << 20);
      const std::size_t n = ZSTD_decompress(raw.data(), raw.size(), bytes.data(), bytes.size());
      EXPECT_FALSE(ZSTD_isError(n));
      raw.resize(n);
      bytes = seal_property_stream(e.name, raw, true)->bytes;
    }
    e.offset = out.size();
    e.length = bytes.size();
    e.hash = base::xxh3_64(bytes);
    entries.push_back(e);
    out.bytes(bytes);
  }
  const std::size_t footer_start = out.size();
  testing::write_entries(out, entries);
  std::vector<std::uint8_t> tail(f.begin() + m->tail, f.begin() + m->tail + kEdgeTailSize);
  testing::put_le(tail, 0, 4, entries.size());
  out.bytes(tail);
  out.u64(base::xxh3_64(std::span(out.buffer()).subspan(footer_start)));
  out.u32(static_cast<std::uint32_t>(out.size() + 12 - footer_start));
  out.bytes(kEdgeTrailerMagic);
  return out.take();
}

std::shared_ptr<CountingStore> store_with(const std::vector<std::uint8_t>& table,
                                          const std::optional<base::Bytes>& index) {
  auto s = std::make_shared<CountingStore>();
  EXPECT_TRUE(s->put(kTable, base::Bytes::copy_of(std::span<const std::uint8_t>(table))).has_value());
  if (index) { EXPECT_TRUE(s->put(kIndex, *index).has_value()); }
  return s;
}

// One key's run and its rows of every stream, as a probe answers them.
struct Answer {
  std::vector<core::NodeId> partners;
  std::vector<std::uint64_t> lsns;
  std::vector<bool> tombstones;
  std::vector<PropertyColumn> rows;
  bool operator==(const Answer&) const = default;
};

core::StorageResult<Answer> probe_answer(const EdgeTableProbe& probe, const core::NodeId& key) {
  KORVEL_ASSIGN_OR_RETURN(EdgeProbeLookup found, probe.lookup(key, true));
  EXPECT_EQ(found.outcome, EdgeProbeLookup::Outcome::Found);
  Answer a{found.edges.partners, found.edges.lsns, found.edges.tombstones, {}};
  for (const char* name : {"__overflow_json", "w"}) {
    KORVEL_ASSIGN_OR_RETURN(std::unique_ptr<StreamRowReader> rows, probe.stream_rows(name));
    KORVEL_ASSIGN_OR_RETURN(PropertyColumn column, rows->rows(found.edges.first_edge, found.edges.partners.size()));
    a.rows.push_back(std::move(column));
  }
  return a;
}

Answer reader_answer(const EdgeSstReader& reader, const core::NodeId& key) {
  auto found = reader.lookup(key);
  EXPECT_TRUE(found.has_value() && found->has_value());
  const EdgeLookup& e = **found;
  Answer a{e.partners, e.lsns, e.tombstones, {}};
  for (const char* name : {"__overflow_json", "w"}) {
    auto column = reader.read_property_streams(name);
    EXPECT_TRUE(column.has_value() && column->has_value());
    a.rows.emplace_back((*column)->begin() + e.first_edge, (*column)->begin() + e.first_edge + e.partners.size());
  }
  return a;
}

const std::vector<std::uint64_t> kAskedKeys = {0,     1,     99,    100,    120,    139,    140,   255,
                                               256,   257,   7'999, 8'000, 8'001, 12'345, 19'998, 19'999};

TEST(EdgeIndexSidecar, EarlierAndNewLayoutsReadAlike) {
  const EdgeSstWriteResult written = large_table();
  ASSERT_TRUE(written.edge_index.has_value());
  const std::vector<std::uint8_t> framed = written.bytes.to_vector();
  const std::vector<std::uint8_t> earlier = one_frame_streams(framed);
  ASSERT_NE(framed, earlier);

  // The whole-table reader reads both to the same edges and the same stream values.
  auto new_reader = EdgeSstReader::open(base::Bytes::copy_of(std::span<const std::uint8_t>(framed)));
  auto old_reader = EdgeSstReader::open(base::Bytes::copy_of(std::span<const std::uint8_t>(earlier)));
  ASSERT_TRUE(new_reader.has_value() && old_reader.has_value());
  EXPECT_EQ(*new_reader->read_all(), *old_reader->read_all());
  for (const char* name : {"__overflow_json", "w"})
    EXPECT_EQ(*new_reader->read_property_streams(name), *old_reader->read_property_streams(name)) << name;

  // Ranged reads: the earlier layout, the new one without its side-car and with it.
  const auto old_store = store_with(earlier, std::nullopt);
  const auto bare_store = store_with(framed, std::nullopt);
  const auto indexed_store = store_with(framed, written.edge_index);
  auto old_probe = EdgeTableProbe::open(old_store, kTable);
  auto bare_probe = EdgeTableProbe::open(bare_store, kTable);
  auto indexed_probe = EdgeTableProbe::open(indexed_store, kTable);
  ASSERT_TRUE(old_probe && bare_probe && indexed_probe);
  EXPECT_EQ(old_probe->edge_index(), nullptr);
  EXPECT_EQ(bare_probe->edge_index(), nullptr);
  ASSERT_NE(indexed_probe->edge_index(), nullptr);
  EXPECT_EQ(indexed_probe->edge_index()->streams.size(), 2u);
  EXPECT_GT(indexed_probe->edge_index()->mark_keys.size(), (20'000u + 255) / 256);

  std::uint64_t keys_bytes = 0;
  for (const SectionEntry& e : old_reader->sections())
    if (e.kind == kSectionKeys) keys_bytes = e.length;
  for (std::uint64_t k : kAskedKeys) {
    SCOPED_TRACE(k);
    const Answer want = reader_answer(*old_reader, key_of(k));
    auto from_old = probe_answer(*old_probe, key_of(k));
    auto from_bare = probe_answer(*bare_probe, key_of(k));
    indexed_store->bytes_read = 0;
    auto from_indexed = probe_answer(*indexed_probe, key_of(k));
    ASSERT_TRUE(from_old && from_bare && from_indexed);
    EXPECT_EQ(*from_old, want);
    EXPECT_EQ(*from_bare, want);
    EXPECT_EQ(*from_indexed, want);
    // With the side-car a key reads the keys (this table has no fence index), less than 128 KiB of
    // blocks to count, its own block, LSNs and frames, not whole streams.
    const bool hub = k == 8'000 || (k >= 100 && k < 140);
    EXPECT_LT(indexed_store->bytes_read, keys_bytes + kEdgeIndexMarkBytes + (hub ? 200'000u : 100'000u));
  }
}

TEST(EdgeIndexSidecar, SmallTablesGetNoneAndKeepTheirBytes) {
  std::vector<EdgeSstRecord> records;
  for (std::uint64_t i = 0; i < kStreamFrameRows; ++i) {
    auto r = rec(key_of(i / 4), id_of(3, i), 5 + i % 3);
    r.declared = {std::to_string(i)};
    records.push_back(std::move(r));
  }
  auto written = write_edge_sst("knows", kDecl, records, EdgeDirection::Forward);
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(written->edge_index.has_value());
  const auto bytes = written->bytes.to_vector();
  EXPECT_EQ(one_frame_streams(bytes), testing::without_chunk_hashes(bytes));
}

// Whatever is wrong with a side-car, the table's first read fails with a corrupted artefact at the
// side-car's path; the table itself, read whole, is untouched.
TEST(EdgeIndexSidecar, DamagedSidecarIsACorruptedArtefact) {
  const EdgeSstWriteResult written = large_table();
  const std::vector<std::uint8_t> table = written.bytes.to_vector();
  const std::vector<std::uint8_t> good = written.edge_index->to_vector();
  const auto resealed = [](std::vector<std::uint8_t> f) {
    put_le(f, f.size() - 8, 8, base::xxh3_64(std::span(f).first(f.size() - 8)));
    return f;
  };
  const std::size_t marks_at = 8 + 4 + 4 + 5 * 8;
  const std::size_t mark_count = get_le(good, marks_at - 8, 8);
  const std::size_t streams_at = marks_at + 24 * mark_count + 4;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string detail;
  };
  std::vector<Case> cases;
  auto flipped = good;
  flipped[good.size() / 2] ^= 0x40;
  cases.push_back({"a flipped byte", flipped, "edge index side-car xxhash mismatch"});
  cases.push_back({"cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 40),
                   "edge index side-car truncated (40 bytes)"});
  auto magic = good;
  magic[0] = 'X';
  cases.push_back({"another magic", magic, "edge index side-car magic mismatch"});
  auto other_table = good;
  put_le(other_table, 24, 8, get_le(good, 24, 8) ^ 1);  // footer hash of another table
  cases.push_back({"another table's", resealed(other_table), "edge index side-car does not belong to its table"});
  auto mark = good;
  put_le(mark, marks_at + 24 * 3, 8, get_le(good, marks_at + 24 * 2, 8));
  cases.push_back({"a mark out of place", resealed(mark), "edge index side-car mark 3 ("});
  // The first stream's name (1 + 15 bytes for "__overflow_json"), its head, rows, length and
  // count, then its frames: frame 1 starting where frame 0 does.
  const std::size_t rows_at = streams_at + 1 + 15 + 4 + get_le(good, streams_at + 16, 4);
  auto frame = good;
  const std::size_t frames_at = rows_at + 24;
  put_le(frame, frames_at + 16, 8, 0);
  cases.push_back({"a frame out of place", resealed(frame), "edge index side-car stream __overflow_json frame 1 starts out of place at 0"});
  auto rows = good;
  put_le(rows, rows_at, 8, 1000);
  cases.push_back({"frames of a part of a batch", resealed(rows), "edge index side-car stream __overflow_json has"});
  auto head = good;
  put_le(head, streams_at + 16, 4, 0);
  cases.push_back({"no stream head", resealed(head), "edge index side-car stream head of 0 bytes"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto probe = EdgeTableProbe::open(store_with(table, base::Bytes::copy_of(std::span<const std::uint8_t>(c.bytes))), kTable);
    ASSERT_FALSE(probe.has_value());
    const std::string shown = probe.error().display();
    EXPECT_EQ(shown.rfind(fmt::format("corrupted artefact at {}: {}", kIndex.text(), c.detail), 0), 0u) << shown;
  }
}

// A frame whose bytes no longer match fails every read of its rows with the whole-table reader's
// words; rows of the frames left intact are still read, each frame being checked on its own.
TEST(EdgeIndexSidecar, DamagedFrameFailsOnlyTheReadsThatNeedIt) {
  const EdgeSstWriteResult written = large_table();
  std::vector<std::uint8_t> table = written.bytes.to_vector();
  auto reader = EdgeSstReader::open(written.bytes);
  ASSERT_TRUE(reader.has_value());
  const Answer late = reader_answer(*reader, key_of(19'999));
  for (const SectionEntry& e : reader->sections())
    if (e.kind == kSectionPropertyStream) table[e.offset + 20] ^= 0x5A;  // inside each stream's first frame
  auto damaged = EdgeSstReader::open(base::Bytes::copy_of(std::span<const std::uint8_t>(table)), kTable.text());
  ASSERT_TRUE(damaged.has_value());
  const auto whole = damaged->read_property_streams("__overflow_json");
  ASSERT_FALSE(whole.has_value());

  auto probe = EdgeTableProbe::open(store_with(table, written.edge_index), kTable);
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  for (int again = 0; again < 2; ++again) {
    auto first = probe_answer(*probe, key_of(0));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display(), whole.error().display());
  }
  auto last = probe_answer(*probe, key_of(19'999));
  ASSERT_TRUE(last.has_value()) << last.error().display();
  EXPECT_EQ(*last, late);
}

// A batch that fails its check fails the reads of its rows as the whole stream's cursor fails
// them, while rows of the other batches of its frame are still read.
TEST(EdgeIndexSidecar, BatchFailingItsCheckFailsOnlyTheReadsOfItsRows) {
  const EdgeSstWriteResult written = large_table(1'500);
  const std::vector<std::uint8_t> table = written.bytes.to_vector();
  auto bare = EdgeTableProbe::open(store_with(table, std::nullopt), kTable);
  auto indexed = EdgeTableProbe::open(store_with(table, written.edge_index), kTable);
  ASSERT_TRUE(bare && indexed);
  ASSERT_NE(indexed->edge_index(), nullptr);
  std::size_t failed = 0;
  for (std::uint64_t k : {0, 1, 99, 100, 101, 102, 139, 8'000, 19'999}) {
    SCOPED_TRACE(k);
    const auto want = probe_answer(*bare, key_of(k));
    const auto got = probe_answer(*indexed, key_of(k));
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().display() : got.error().display());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      ++failed;
      EXPECT_EQ(got.error().display(), want.error().display());
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_TRUE(probe_answer(*indexed, key_of(0)).has_value());
}

}  // namespace
}  // namespace korvel::table
