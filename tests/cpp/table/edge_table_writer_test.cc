/*
 * Checks the bytes and figures that write_edge_sst returns for an edge table. Each test builds
 * records in memory, writes them, and looks at the result in up to two ways: map_file parses the
 * footer straight from the bytes, and EdgeSstReader reads the table back through its own
 * interface. Several fixtures are sized to land just below and just on a threshold, so a change to
 * the layout means working out their arithmetic again. The writer wants records sorted by key and
 * then by partner, and two tests break that order on purpose.
 */
#include <gtest/gtest.h>

#include <random>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <zstd.h>

#include "edge_test_support.h"
#include "korvel/base/blake3.h"
#include "korvel/table/edge_index_sidecar.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::table {
namespace {

using testing::assemble;
using testing::get_le;
using testing::id_of;
using testing::map_file;
using testing::rec;
using testing::write_or_die;

// Keeps the first 16 bytes of the BLAKE3 digest. Three of these hashes fill header bytes 16 to 63.
std::vector<std::uint8_t> name_hash(std::string_view s) {
  auto d = base::blake3(s);
  return {d.begin(), d.begin() + 16};
}

// The empty table, built here field by field without the writer.
std::vector<std::uint8_t> expected_empty_table(std::uint32_t flags) {
  // Sizes to keep in mind when editing: 64 bytes of header, 3 of offsets and 12 of chunk hashes
  // put the footer at byte 79. Five nameless entries of 29 bytes, a tail of 85 and a trailer of 20
  // add 250, which gives 329 in all.
  base::LeWriter w;
  w.bytes(std::string_view("QXEDGE\0\0", 8));
  w.u8(1);
  w.u8(1);
  w.u16(64);
  w.u32(flags);
  w.bytes(name_hash("knows"));
  // Without a declaration there are no labels to name, and both label slots hold the hash of "_".
  w.bytes(name_hash("_"));
  w.bytes(name_hash("_"));
  w.bytes(std::vector<std::uint8_t>{0, 0, 0});  // offsets: the sentinel 0 in three bytes
  const std::uint64_t empty_hash = 0x2D06800538D394C2ull;
  const std::uint64_t sentinel_hash = base::xxh3_64(std::vector<std::uint8_t>{0, 0, 0});
  // Chunk hashes in 8 KiB chunks: the offsets section is the only one with a chunk.
  base::LeWriter chunks;
  chunks.u32(8192);
  chunks.u64(sentinel_hash);
  w.bytes(chunks.buffer());
  // An empty section still gets an entry, with length 0 and the offset it would start at. That is
  // why kinds 3 and 4 share offset 67 with the chunk hashes.
  const struct {
    std::uint16_t kind;
    std::uint64_t offset, length, hash;
  } entries[] = {{1, 64, 0, empty_hash},  {2, 64, 3, sentinel_hash}, {3, 67, 0, empty_hash},
                 {4, 67, 0, empty_hash}, {7, 67, 12, base::xxh3_64(chunks.buffer())}};
  for (const auto& e : entries) {
    w.u16(e.kind);
    w.u64(e.offset);
    w.u64(e.length);
    w.u8(0);
    w.u8(0);
    w.u64(e.hash);
    w.u8(0);
  }
  w.u32(5);
  w.u64(0);
  w.u64(0);
  w.u8(24);
  for (int i = 0; i < 32 + 32; ++i) w.u8(0);  // keys and the four u64 of LSNs and schema versions
  // The hash covers the 230 footer bytes written so far. The length after it also counts the hash,
  // itself and the closing magic: 230 + 8 + 4 + 8 = 250.
  const auto footer = std::vector<std::uint8_t>(w.buffer().begin() + 79, w.buffer().end());
  w.u64(base::xxh3_64(footer));
  w.u32(250);
  w.bytes(std::vector<std::uint8_t>{'Q', 'X', 'E', 'D', 'G', 'E', 0xFE, 0xEF});
  return w.take();
}

TEST(EdgeTableWriter, EmptyTableIsByteExact) {
  // Direction changes nothing but the flags word in an empty table: 0 for forward, 8 for inverse.
  for (auto [dir, flags] : {std::pair{EdgeDirection::Forward, 0u}, std::pair{EdgeDirection::Inverse, 8u}}) {
    auto result = write_edge_sst("knows", std::nullopt, {}, dir);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->bytes.size(), 329u);
    EXPECT_EQ(result->bytes.to_vector(), expected_empty_table(flags));
    EXPECT_EQ(result->key_count, 0u);
    EXPECT_EQ(result->min_lsn, 0u);
    EXPECT_EQ(result->max_lsn, 0u);
    EXPECT_FALSE(result->bloom.has_value());
  }
}

// The table is written as inverse, yet the labels stay in declared order: "Person" at byte 32,
// "City" at byte 48. They are not swapped along with the direction.
TEST(EdgeTableWriter, HeaderHashesNameTheDeclaredLabels) {
  core::EdgeTypeDef decl{"knows", "Person", "City", {}};
  auto f = write_or_die({rec(id_of(1), id_of(2), 5)}, decl, EdgeDirection::Inverse);
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 16, f.begin() + 32), name_hash("knows"));
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 32, f.begin() + 48), name_hash("Person"));
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 48, f.begin() + 64), name_hash("City"));
}

// In order, the cases are a repeated partner, a falling partner, a falling key and a missing
// property slot. The repeated pair has two different LSNs, which shows that an LSN does not make a
// second record for the same key and partner acceptable.
TEST(EdgeTableWriter, RefusesRecordsOutOfOrder) {
  core::EdgeTypeDef decl{"knows", "A", "B", {{"w", core::DataType::of(core::DataTypeKind::Int64), true, false, false}}};
  // Gives the record the one slot the declaration calls for, left without a value, so that the
  // slot count check passes and the order check is what fails.
  auto with_slot = [](EdgeSstRecord r) {
    r.declared.resize(1);
    return r;
  };
  struct Case {
    std::vector<EdgeSstRecord> records;
    std::string message;
  } cases[] = {
      {{with_slot(rec(id_of(1), id_of(2), 1)), with_slot(rec(id_of(1), id_of(2), 2))},
       "edge SST partners within a key must be sorted ascending and unique"},
      {{with_slot(rec(id_of(1), id_of(3), 1)), with_slot(rec(id_of(1), id_of(2), 2))},
       "edge SST partners within a key must be sorted ascending and unique"},
      {{with_slot(rec(id_of(2), id_of(1), 1)), with_slot(rec(id_of(1), id_of(9), 2))},
       "edge SST records must be sorted by key_id ascending"},
      {{rec(id_of(1), id_of(2), 1)}, "edge SST record carries 0 declared properties; writer expects 1 (edge_type knows)"},
  };
  for (const Case& c : cases) {
    auto r = write_edge_sst("knows", decl, c.records, EdgeDirection::Forward);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().display(), "invariant violation: " + c.message);
  }
  // One byte longer than the 255 that the single length byte of a section entry can hold. The
  // record needs a value here, because a property without values gets no stream and its name would
  // never be written.
  core::EdgeTypeDef long_name = decl;
  long_name.properties_[0].name_ = std::string(256, 'p');
  auto r = with_slot(rec(id_of(1), id_of(2), 1));
  r.declared[0] = "1";
  const std::vector<EdgeSstRecord> one = {r};
  auto too_long = write_edge_sst("knows", long_name, one, EdgeDirection::Forward);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().display(), "invariant violation: section name '" + std::string(256, 'p') + "' exceeds 255 bytes");
}

TEST(EdgeTableWriter, TombstonesStatisticsAndLsnRange) {
  // Keys with 1, 2, 3 and 4 partners; the tombstone is edge 9 of 10.
  std::vector<EdgeSstRecord> records;
  // LSNs fall from 100 to 91 as the keys rise, so the lowest belongs to the last edge. A writer
  // that took the range from the first and last records in order would get it backwards.
  std::uint64_t lsn = 100;
  for (std::uint64_t k = 1; k <= 4; ++k) {
    for (std::uint64_t p = 0; p < k; ++p) records.push_back(rec(id_of(k), id_of(50 + p), lsn--));
  }
  records[9].tombstone = true;
  // The tombstone still counts as an edge: it is in the 10 edges, in the degree of key 4, and its
  // LSN 91 is the minimum.
  auto result = write_edge_sst("knows", std::nullopt, records, EdgeDirection::Forward);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->edge_count, 10u);
  EXPECT_EQ(result->key_count, 4u);
  EXPECT_EQ(result->tombstone_count, 1u);
  EXPECT_EQ(result->min_lsn, 91u);
  EXPECT_EQ(result->max_lsn, 100u);
  EXPECT_EQ(result->min_key, id_of(1));
  EXPECT_EQ(result->max_key, id_of(4));
  // Buckets double in width: degree 1 falls in bucket 0, degrees 2 and 3 in bucket 1, degree 4 in
  // bucket 2.
  const auto& h = result->degree_histogram;
  EXPECT_EQ(h.counts_[0], 1u);
  EXPECT_EQ(h.counts_[1], 2u);
  EXPECT_EQ(h.counts_[2], 1u);
  EXPECT_EQ(h.max_degree_, 4u);
  EXPECT_EQ(h.sum_degree_, 10u);

  const auto f = result->bytes.to_vector();
  EXPECT_EQ(get_le(f, 12, 4), kFlagTombstones);
  auto m = map_file(f);
  ASSERT_TRUE(m.has_value());
  // Four sections are present in each table, at entries 0 to 3. Optional ones start at entry 4,
  // and the chunk hashes close the list.
  ASSERT_EQ(m->entries.size(), 6u);  // the chunk hashes last
  EXPECT_EQ(m->entries[4].kind, kSectionTombstones);
  // One bit per edge, lowest bit first: edge 9 is bit 1 of byte 1, hence 0x00, 0x02.
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + m->entries[4].offset, f.begin() + m->entries[4].offset + 2),
            (std::vector<std::uint8_t>{0x00, 0x02}));

  // With no tombstone left, both the section and its flag disappear; an all-zero bitmap is not
  // written.
  records[9].tombstone = false;
  auto clean = write_or_die(records);
  EXPECT_EQ(get_le(clean, 12, 4), 0u);
  EXPECT_EQ(map_file(clean)->entries.size(), 5u);
}

// A key of `n` partners whose split form is small (consecutive low halves).
std::vector<EdgeSstRecord> key_with_partners(std::uint64_t key, std::uint64_t n) {
  std::vector<EdgeSstRecord> out;
  for (std::uint64_t p = 0; p < n; ++p) out.push_back(rec(id_of(key), id_of(0, p), p));
  return out;
}

// A key turns dense at 1025 partners by its degree alone, since the split form of this fixture
// would still be small. The header flag must change at the same count.
TEST(EdgeTableWriter, HubKeysAreDense) {
  for (std::uint64_t n : {1024u, 1025u}) {
    auto records = key_with_partners(1, n);
    auto f = write_or_die(records);
    auto m = map_file(f);
    const SectionEntry& partners = m->entries[2];
    const std::size_t count_len = 2;  // LEB128 of 1024 and 1025
    // A partner block starts with its count in LEB128, and the tag byte follows directly.
    const std::uint8_t tag = f[partners.offset + count_len];
    EXPECT_EQ(tag, n == 1024 ? kTagSplit : kTagDense) << n;
    EXPECT_EQ((get_le(f, 12, 4) & kFlagHubKeys) != 0, n == 1025) << n;
  }
}

// Edges over two keys whose partners section is exactly `target` bytes: one hub key of
// 1,048,575 dense partners (4 + 16 * 1048575 bytes), then one key of one split partner whose
// block takes 11 or 12 bytes.
std::vector<EdgeSstRecord> partners_section_of(std::uint64_t target) {
  const std::uint64_t hub = 1048575;
  std::vector<EdgeSstRecord> records = key_with_partners(1, hub);
  // The hub block takes 16,777,204 bytes, so a target of 2^24 - 1 leaves 11 and 2^24 leaves 12. No
  // other target works, because the last block can only be made those two sizes.
  const std::uint64_t tail_block = target - (4 + 16 * hub);
  // A low half of 5 takes one LEB128 byte (block of 11 bytes), 200 takes two (12 bytes).
  const std::uint8_t low = tail_block == 11 ? 5 : 200;
  std::array<std::uint8_t, 16> partner{};
  partner[0] = low;
  records.push_back(rec(id_of(2), core::NodeId::from_bytes(partner), 1));
  return records;
}

// The sentinel is the last offset and equals the length of the partners section. 16,777,215 is the
// largest value that fits 24 bits; one byte more widens all the offsets to 32.
TEST(EdgeTableWriter, OffsetsWidthFollowsTheSentinel) {
  for (auto [sentinel, bits] : {std::pair<std::uint64_t, int>{(1u << 24) - 1, 24}, {1u << 24, 32}}) {
    auto f = write_or_die(partners_section_of(sentinel));
    auto m = map_file(f);
    EXPECT_EQ(m->entries[2].length, sentinel);
    // Byte 20 of the tail, after the section count (4) and the key and edge counts (8 each), holds
    // the offset width in bits.
    EXPECT_EQ(f[m->tail + 20], bits);
    // Two keys and the sentinel make three offsets: 9 bytes at 24 bits, 12 at 32. The sentinel is
    // the third.
    EXPECT_EQ(m->entries[1].length, 3u * bits / 8);
    EXPECT_EQ(get_le(f, m->entries[1].offset + 2 * bits / 8, bits / 8), sentinel);
  }
}

TEST(EdgeTableWriter, FenceIndexAboveThreshold) {
  for (std::uint64_t keys : {65536u, 65537u}) {
    std::vector<EdgeSstRecord> records;
    for (std::uint64_t k = 0; k < keys; ++k) records.push_back(rec(id_of(k), id_of(0, 1), k));
    auto f = write_or_die(records);
    auto m = map_file(f);
    const bool has_fence = keys == 65537;
    ASSERT_EQ(m->entries.size(), has_fence ? 6u : 5u);
    if (!has_fence) continue;
    const SectionEntry& fence = m->entries[4];
    EXPECT_EQ(fence.kind, kSectionFenceIndex);
    // Every 256th key is sampled, from key 0 to key 65536, which gives 257 entries. Each has a
    // 16-byte key and an 8-byte position, behind two u32 for the step and the count.
    EXPECT_EQ(fence.length, 8u + 24u * 257u);
    EXPECT_EQ(get_le(f, fence.offset, 4), 256u);
    EXPECT_EQ(get_le(f, fence.offset + 4, 4), 257u);
    const std::size_t last = fence.offset + 8 + 24 * 256;
    EXPECT_EQ(core::NodeId::from_bytes(std::span(f).subspan(last).first<16>()), id_of(65536));
    // The position is a byte offset among the 16-byte keys: 65536 * 16 = 1048576.
    EXPECT_EQ(get_le(f, last + 16, 8), 1048576u);

    auto reader = EdgeSstReader::open(base::Bytes::from_vector(f));
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    // Looks up keys on both sides of a fence step and at the two ends, where an error of one in
    // choosing the step would show. Each key has one edge, so edge number and LSN both equal k.
    for (std::uint64_t k : {0u, 255u, 256u, 257u, 65535u, 65536u}) {
      auto hit = reader->lookup(id_of(k));
      ASSERT_TRUE(hit.has_value() && hit->has_value()) << k;
      EXPECT_EQ((*hit)->first_edge, k);
      EXPECT_EQ((*hit)->lsns, std::vector<std::uint64_t>{k});
    }
    auto miss = reader->lookup(id_of(256, 1));  // between keys 256 and 257
    ASSERT_TRUE(miss.has_value());
    EXPECT_FALSE(miss->has_value());
  }
}

// The record batch lengths of a stored property stream.
std::vector<std::int64_t> batch_lengths(const std::vector<std::uint8_t>& f, const SectionEntry& e) {
  EXPECT_EQ(e.codec, kCodecZstd);
  std::vector<std::uint8_t> raw(ZSTD_getFrameContentSize(f.data() + e.offset, e.length));
  EXPECT_EQ(ZSTD_decompress(raw.data(), raw.size(), f.data() + e.offset, e.length), raw.size());
  // The wrapped buffer does not own its bytes, so `raw` has to outlive the reader and the batches.
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(arrow::Buffer::Wrap(raw)));
  EXPECT_TRUE(reader.ok());
  // The column is a string although the property is declared Int64: values are stored as text.
  EXPECT_EQ((*reader)->schema()->ToString(), e.name + ": string");
  std::vector<std::int64_t> lengths;
  std::shared_ptr<arrow::RecordBatch> batch;
  while ((*reader)->ReadNext(&batch).ok() && batch) lengths.push_back(batch->num_rows());
  return lengths;
}

TEST(EdgeTableWriter, PropertyStreamsAreBatchedByThousandTwentyFour) {
  core::EdgeTypeDef decl{"knows", "A", "B",
                         {{"since", core::DataType::of(core::DataTypeKind::Int64), true, false, false},
                          {"never", core::DataType::of(core::DataTypeKind::Int64), true, false, false}}};
  const struct {
    std::uint64_t edges;
    std::vector<std::int64_t> batches;
  } cases[] = {{1024, {1024}}, {1025, {1024, 1}}, {2048, {1024, 1024}}, {2049, {1024, 1024, 1}}};
  for (const auto& c : cases) {
    std::vector<EdgeSstRecord> records;
    for (std::uint64_t e = 0; e < c.edges; ++e) {
      auto r = rec(id_of(e), id_of(0, 1), e);
      r.declared.resize(2);
      // One value is enough to give the property a stream with a row for every edge, the others
      // null. "never" has none and gets no section.
      if (e + 1 == c.edges) r.declared[0] = "7";  // only the last edge has a value
      records.push_back(r);
    }
    auto f = write_or_die(records, decl);
    EXPECT_EQ(get_le(f, 12, 4), kFlagPropertyStreams);
    auto m = map_file(f);
    // The last section but the chunk hashes.
    ASSERT_EQ(m->entries.back().kind, kSectionChunkHashes);
    const SectionEntry& stream = m->entries[m->entries.size() - 2];
    ASSERT_EQ(stream.name, "since") << "no stream for the overflow or the unused property";
    EXPECT_EQ(batch_lengths(f, stream), c.batches);

    auto reader = EdgeSstReader::open(base::Bytes::from_vector(f));
    ASSERT_TRUE(reader.has_value());
    auto since = reader->read_property_streams("since");
    ASSERT_TRUE(since.has_value() && since->has_value());
    ASSERT_EQ((*since)->size(), c.edges);
    EXPECT_EQ((*since)->back(), "7");
    EXPECT_EQ(std::count((*since)->begin(), (*since)->end(), std::nullopt), static_cast<std::ptrdiff_t>(c.edges - 1));
    EXPECT_FALSE(reader->read_property_streams("never")->has_value());
  }
}

// The overflow stream comes first, then the properties as declared, "b" before "a", not sorted by
// name. Once the values are gone the streams and their flag go too.
TEST(EdgeTableWriter, StreamOrderAndNoStreamsWithoutValues) {
  core::EdgeTypeDef decl{"knows", "A", "B",
                         {{"b", core::DataType::of(core::DataTypeKind::Int64), true, false, false},
                          {"a", core::DataType::of(core::DataTypeKind::Int64), true, false, false}}};
  auto r = rec(id_of(1), id_of(2), 1);
  r.declared = {"1", "2"};
  r.overflow_json = R"({"x":1})";
  auto m = map_file(write_or_die({r}, decl));
  ASSERT_EQ(m->entries.size(), 8u);
  EXPECT_EQ(m->entries[4].name, "__overflow_json");
  EXPECT_EQ(m->entries[5].name, "b");
  EXPECT_EQ(m->entries[6].name, "a");

  r.declared = {std::nullopt, std::nullopt};
  r.overflow_json.reset();
  auto bare = write_or_die({r}, decl);
  EXPECT_EQ(map_file(bare)->entries.size(), 5u);
  EXPECT_EQ(get_le(bare, 12, 4), 0u);
}

// Tables of keys with one split partner each: 329 + 38 bytes per key, plus one byte for each
// partner whose low half needs a second LEB128 byte, plus 8 bytes of chunk hashes per 8 KiB.
std::vector<EdgeSstRecord> table_of_size(std::uint64_t keys, std::uint64_t wide) {
  std::vector<EdgeSstRecord> records;
  for (std::uint64_t k = 0; k < keys; ++k) {
    std::array<std::uint8_t, 16> partner{};
    partner[0] = k < wide ? 200 : 5;
    records.push_back(rec(id_of(k), core::NodeId::from_bytes(partner), 1));
  }
  return records;
}

TEST(EdgeTableWriter, BloomOnlyFromTheSizeThreshold) {
  // For 34 wide partners: 329 + 38 * 6882 + 34 + 33 * 8 = 262143. The 33 are the chunk hashes
  // beyond the one already in the 329; each section is cut into chunks separately. One more wide
  // partner reaches 262144, where the filter appears.
  for (auto [wide, size] : {std::pair<std::uint64_t, std::size_t>{34, 262143}, {35, 262144}}) {
    auto result = write_edge_sst("knows", std::nullopt, table_of_size(6882, wide), EdgeDirection::Forward);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->bytes.size(), size);
    ASSERT_EQ(result->bloom.has_value(), size == 262144);
    if (result->bloom) {
      EXPECT_EQ(result->bloom->key_count(), 6882u);
      EXPECT_TRUE(result->bloom->contains(id_of(17).bytes()));
    }
  }
}

// Large tables are written in key ranges side by side; whatever the cut, the bytes and every
// figure are those of one range. The fixture has more keys than the fence threshold, more edges
// than one stream frame, a hub key, split and dense blocks, tombstones and both kinds of stream.
TEST(EdgeTableWriter, KeyRangesWriteTheBytesOfOneRange) {
  std::mt19937_64 rng(48);
  core::EdgeTypeDef decl{"knows", "A", "B", {{"w", core::DataType::of(core::DataTypeKind::Int64), true, false, false}}};
  std::vector<EdgeSstRecord> records;
  std::uint64_t lsn = 1;
  for (std::uint64_t k = 0; k < 70'000; ++k) {
    // Key 300 passes the 1024 limit and becomes the hub. The total is 70,000 + 2 * 10,000 + 1,099
    // = 91,099 edges.
    const std::uint64_t degree = k == 300 ? 1'100 : k % 7 == 0 ? 3 : 1;
    std::vector<core::NodeId> partners;
    for (std::uint64_t j = 0; j < degree; ++j)
      partners.push_back(k % 5 == 0 ? id_of(j, rng()) : id_of(rng(), rng()));  // near or far apart
    // Random partners come in any order, and the writer refuses a key whose partners do not
    // ascend.
    std::ranges::sort(partners);
    for (const core::NodeId& partner : partners) {
      EdgeSstRecord r = rec(id_of(k * 3 + 1), partner, rng() % 1'000'000, lsn % 97 == 0);
      // `lsn` is really a running edge number here, which spreads tombstones, values and overflow
      // over the table at steps of 97, 2 and 3. The stored LSN is random.
      r.declared.resize(1);
      if (lsn % 2 == 0) r.declared[0] = std::to_string(lsn);
      if (lsn % 3 == 0) r.overflow_json = "{\"x\":" + std::to_string(lsn) + "}";
      records.push_back(std::move(r));
      ++lsn;
    }
  }
  ASSERT_GT(records.size(), kStreamFrameRows);

  detail::set_edge_table_key_ranges_for_test(1);
  auto one = write_edge_sst("knows", decl, records, EdgeDirection::Inverse);
  ASSERT_TRUE(one.has_value()) << one.error().display();
  ASSERT_TRUE(one->bloom && one->edge_index);
  EXPECT_NE(get_le(one->bytes.to_vector(), 12, 4) & kFlagHubKeys, 0u);
  for (std::size_t ranges : {2, 5, 64, 1000}) {
    detail::set_edge_table_key_ranges_for_test(ranges);
    auto cut = write_edge_sst("knows", decl, records, EdgeDirection::Inverse);
    ASSERT_TRUE(cut.has_value()) << ranges;
    EXPECT_TRUE(cut->bytes == one->bytes) << ranges;
    // The edge index and the filter are returned beside the bytes, so equal bytes would not prove
    // them equal.
    EXPECT_TRUE(*cut->edge_index == *one->edge_index) << ranges;
    EXPECT_EQ(*cut->bloom, *one->bloom) << ranges;
    EXPECT_EQ(cut->degree_histogram, one->degree_histogram) << ranges;
    EXPECT_EQ(std::tie(cut->key_count, cut->edge_count, cut->tombstone_count, cut->min_key, cut->max_key, cut->min_lsn,
                       cut->max_lsn),
              std::tie(one->key_count, one->edge_count, one->tombstone_count, one->min_key, one->max_key, one->min_lsn,
                       one->max_lsn))
        << ranges;
  }

  // Of two records out of order in different ranges, the earlier one is reported.
  std::vector<EdgeSstRecord> broken = records;
  // Each fault has its own message, so the text tells which was reported: id_of(0) sorts below all
  // the keys and breaks key order, while record 100 becomes a copy of 99 and breaks partner order.
  broken[60'000].key_id = id_of(0);
  broken[100].partner = broken[99].partner;
  broken[100].key_id = broken[99].key_id;
  for (std::size_t ranges : {1, 5, 64}) {
    detail::set_edge_table_key_ranges_for_test(ranges);
    auto refused = write_edge_sst("knows", decl, broken, EdgeDirection::Inverse);
    ASSERT_FALSE(refused.has_value()) << ranges;
    EXPECT_EQ(refused.error().display(),
              "invariant violation: edge SST partners within a key must be sorted ascending and unique")
        << ranges;
  }
  // The range count is set outside the writer's arguments, so the test does not leave its last
  // value, 64, behind for later tables.
  detail::set_edge_table_key_ranges_for_test(0);
}

}  // namespace
}  // namespace korvel::table
