// The key side-car of a node table: what the flush encodes reads back row by row through the
// directory and its blocks, and anything that does not belong to its table is refused.
#include <gtest/gtest.h>

#include <map>

#include "korvel/base/hash.h"
#include "korvel/table/node_key_sidecar.h"

namespace korvel::table {
namespace {

core::NodeId id_of(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return core::NodeId::from_bytes(b);
}

struct Expected {
  std::uint64_t lsn;
  bool tombstone;
  std::uint64_t schema_version;
  std::vector<std::uint32_t> labels;
};

struct Table {
  std::vector<MemtableNodeRow> rows;
  std::map<std::uint64_t, Expected> expected;
  NodeKeysBuilder keys;
  base::Bytes encoded;
  NodeKeysTie tie;
};

// Rows 2, 4, 6, ... (odd ids are absent): every 9th a tombstone; lsns that need no byte in the first
// block, one byte in the second and eight after; enough label sets and schema versions for a class
// number of two bytes.
Table make_table(std::uint64_t count) {
  Table t;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t n = 2 * (i + 1);
    const std::uint64_t block = i / kNodeKeysBlockRows;
    const std::uint64_t lsn = block == 0 ? 7 : block == 1 ? 1000 + i % 200 : (i % 3) << 40;
    if (i % 9 == 4) {
      t.rows.push_back({id_of(n), lsn, std::nullopt});
      t.expected[n] = {lsn, true, 0, {}};
      continue;
    }
    core::NodeWriteRecord record;
    record.schema_version_ = 1 + i % 3;
    record.labels_ = {static_cast<std::uint32_t>(i % 300), static_cast<std::uint32_t>(i % 300)};
    if (i % 5 == 0) record.labels_.clear();
    t.keys.add_live(record);
    t.rows.push_back({id_of(n), lsn, base::Bytes::copy_of(std::string_view("{}"))});
    t.expected[n] = {lsn, false, record.schema_version_, record.labels_};
  }
  t.tie.table_id = id_of(0xfeed).bytes();
  t.tie.table_size = 123456;
  t.tie.row_count = count;
  t.tie.min_key = t.rows.front().node_id_.bytes();
  t.tie.max_key = t.rows.back().node_id_.bytes();
  t.encoded = t.keys.encode(t.rows, t.tie.table_id, t.tie.table_size);
  return t;
}

core::StorageResult<NodeKeyIndex> open(const Table& t, const NodeKeysTie& tie) {
  auto end = NodeKeyIndex::directory_end(t.encoded.span(), "p", t.encoded.size());
  if (!end) return std::unexpected(end.error());
  return NodeKeyIndex::open(t.encoded.span().first(*end), "p", tie, t.encoded.size());
}

TEST(NodeKeySidecar, EveryRowReadsBackThroughItsBlock) {
  for (const std::uint64_t count : {std::uint64_t{1}, std::uint64_t{kNodeKeysBlockRows}, std::uint64_t{2 * kNodeKeysBlockRows + 77}}) {
    SCOPED_TRACE(count);
    const Table t = make_table(count);
    auto index = open(t, t.tie);
    ASSERT_TRUE(index.has_value()) << index.error().display();
    ASSERT_EQ(index->block_count(), (count + kNodeKeysBlockRows - 1) / kNodeKeysBlockRows);
    std::map<std::size_t, NodeKeyIndex::Block> blocks;
    for (std::uint64_t n = 0; n <= 2 * count + 2; ++n) {
      const auto b = index->block_of(id_of(n).bytes());
      if (n < 2 || n > 2 * count) {
        EXPECT_FALSE(b.has_value()) << n;  // outside the table's range
        continue;
      }
      ASSERT_TRUE(b.has_value()) << n;
      if (!blocks.contains(*b)) {
        auto bytes = t.encoded.slice(index->block_begin(*b), index->block_end(*b) - index->block_begin(*b));
        auto block = index->block(*b, bytes);
        ASSERT_TRUE(block.has_value()) << block.error().display();
        blocks.emplace(*b, std::move(*block));
      }
      const auto row = blocks.at(*b).find(id_of(n).bytes());
      auto want = t.expected.find(n);
      ASSERT_EQ(row.has_value(), want != t.expected.end()) << n;
      if (!row) continue;
      EXPECT_EQ(row->lsn, want->second.lsn) << n;
      EXPECT_EQ(row->tombstone, want->second.tombstone) << n;
      EXPECT_EQ(row->schema_version, want->second.schema_version) << n;
      EXPECT_EQ(std::vector<std::uint32_t>(row->labels.begin(), row->labels.end()), want->second.labels) << n;
    }
  }
}

TEST(NodeKeySidecar, ASidecarOfAnotherTableOrDamagedIsRefused) {
  const Table t = make_table(kNodeKeysBlockRows + 10);
  auto refused = [&](const NodeKeysTie& tie) {
    auto got = open(t, tie);
    return !got && got.error().display().starts_with("corrupted artefact at p: node key side-car");
  };
  NodeKeysTie tie = t.tie;
  tie.table_id[0] ^= 1;
  EXPECT_TRUE(refused(tie));
  tie = t.tie;
  ++tie.table_size;
  EXPECT_TRUE(refused(tie));
  tie = t.tie;
  ++tie.row_count;
  EXPECT_TRUE(refused(tie));
  tie = t.tie;
  tie.min_key[15] ^= 1;
  EXPECT_TRUE(refused(tie));
  tie = t.tie;
  tie.max_key[15] ^= 1;
  EXPECT_TRUE(refused(tie));
  EXPECT_FALSE(refused(t.tie));

  // Any byte of the directory flipped; a block flipped, cut or read from the wrong place.
  auto end = NodeKeyIndex::directory_end(t.encoded.span(), "p", t.encoded.size());
  ASSERT_TRUE(end.has_value());
  for (std::size_t at = 0; at < *end; at += 7) {
    std::vector<std::uint8_t> b(t.encoded.span().begin(), t.encoded.span().end());
    b[at] ^= 0x10;
    auto got_end = NodeKeyIndex::directory_end(b, "p", b.size());
    if (!got_end) continue;
    if (*got_end > b.size()) continue;
    EXPECT_FALSE(NodeKeyIndex::open(std::span(b).first(*got_end), "p", t.tie, b.size()).has_value()) << at;
  }
  auto index = open(t, t.tie);
  ASSERT_TRUE(index.has_value());
  const auto block0 = t.encoded.slice(index->block_begin(0), index->block_end(0) - index->block_begin(0));
  std::vector<std::uint8_t> flipped(block0.span().begin(), block0.span().end());
  flipped[100] ^= 1;
  EXPECT_FALSE(index->block(0, base::Bytes::from_vector(flipped)).has_value());
  EXPECT_FALSE(index->block(0, block0.slice(0, block0.size() - 1)).has_value());
  EXPECT_FALSE(index->block(1, block0).has_value());
  EXPECT_TRUE(index->block(0, block0).has_value());
}

// A block whose hash holds but whose lsns run past the largest lsn is refused, however its
// lsn width could have spared the check.
TEST(NodeKeySidecar, ABlockWhoseLsnsOverflowIsRefused) {
  const Table t = make_table(2 * kNodeKeysBlockRows);  // block 1: lsn base 1000, offsets 0..199 in one byte
  auto end = NodeKeyIndex::directory_end(t.encoded.span(), "p", t.encoded.size());
  ASSERT_TRUE(end.has_value());
  auto set_u64 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const struct {
    std::uint64_t lsn_base;
    bool refused;
  } cases[] = {{UINT64_MAX - 100, true}, {UINT64_MAX - 198, true}, {UINT64_MAX - 199, false}, {UINT64_MAX - 255, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lsn_base);
    std::vector<std::uint8_t> b(t.encoded.span().begin(), t.encoded.span().end());
    auto first = open(t, t.tie);
    ASSERT_TRUE(first.has_value());
    const std::size_t begin = first->block_begin(1), size = first->block_end(1) - begin;
    ASSERT_EQ(b[begin + 8], 1);  // the lsn width
    set_u64(b, begin, c.lsn_base);
    // The block's hash in the directory (its third field), then the directory's own.
    const std::size_t entry = *end - 8 - 2 * 32 + 32;
    set_u64(b, entry + 24, base::xxh3_64(std::span(b).subspan(begin, size)));
    set_u64(b, *end - 8, base::xxh3_64(std::span(b).first(*end - 8)));
    auto index = NodeKeyIndex::open(std::span(b).first(*end), "p", t.tie, b.size());
    ASSERT_TRUE(index.has_value()) << index.error().display();
    auto block = index->block(1, base::Bytes::from_vector(std::vector<std::uint8_t>(b.begin() + begin, b.begin() + begin + size)));
    if (c.refused) {
      ASSERT_FALSE(block.has_value());
      EXPECT_EQ(block.error().display(), "corrupted artefact at p: node key side-car block 1 lsn overflows");
    } else {
      ASSERT_TRUE(block.has_value()) << block.error().display();
    }
  }
}

// A block's rows are told by the directory alone only when every row shares one class and the
// block's ids are every id of its span, up to the next block's first id or the table's largest.
TEST(NodeKeySidecar, OnlyBlocksOfUnbrokenRunsOfOneClassAreToldWithoutTheirBytes) {
  const std::uint64_t count = 2 * kNodeKeysBlockRows + 76;
  struct Case {
    const char* what;
    std::uint64_t gap;        // an id left out of the run 1, 2, ... (0: none)
    std::uint64_t other_row;  // a row of another label (0: none)
    std::vector<bool> told;   // per block
  };
  const Case cases[] = {
      {"an unbroken run", 0, 0, {true, true, true}},
      {"a gap in a middle block", 700, 0, {true, false, true}},
      {"a gap in the last block", count, 0, {true, true, false}},
      {"two classes", 0, 3, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    for (std::uint64_t n = 1; t.rows.size() < count; ++n) {
      if (n == c.gap) continue;
      core::NodeWriteRecord record;
      record.schema_version_ = 4;
      record.labels_ = {n == c.other_row ? 2u : 1u};
      t.keys.add_live(record);
      t.rows.push_back({id_of(n), 10 + n, base::Bytes::copy_of(std::string_view("{}"))});
    }
    t.tie = {id_of(0xfeed).bytes(), 99, count, t.rows.front().node_id_.bytes(), t.rows.back().node_id_.bytes()};
    t.encoded = t.keys.encode(t.rows, t.tie.table_id, t.tie.table_size);
    auto index = open(t, t.tie);
    ASSERT_TRUE(index.has_value()) << index.error().display();
    ASSERT_EQ(index->block_count(), c.told.size());
    for (std::size_t b = 0; b < c.told.size(); ++b) {
      const auto row = index->row_without_block(b);
      ASSERT_EQ(row.has_value(), c.told[b]) << b;
      if (!row) continue;
      EXPECT_FALSE(row->tombstone);
      EXPECT_EQ(row->schema_version, 4u);
      EXPECT_EQ(std::vector<std::uint32_t>(row->labels.begin(), row->labels.end()), std::vector<std::uint32_t>{1});
      // What the block itself says of each of its ids (the lsn aside).
      auto block = index->block(b, t.encoded.slice(index->block_begin(b), index->block_end(b) - index->block_begin(b)));
      ASSERT_TRUE(block.has_value());
      for (std::uint64_t n = 1; n <= count; ++n) {
        if (index->block_of(id_of(n).bytes()) != b) continue;
        const auto read = block->find(id_of(n).bytes());
        ASSERT_TRUE(read.has_value()) << n;
        EXPECT_EQ(read->schema_version, row->schema_version);
      }
    }
  }
}

TEST(NodeKeySidecar, NameSitsBesideTheTable) {
  EXPECT_EQ(node_key_file_name("sst/level0/0190-nodes.parquet"), "sst/level0/0190-nodes.keys");
  EXPECT_EQ(node_key_file_name("sst/level0/0190-edges-fwd-R.csr"), std::nullopt);
}

}  // namespace
}  // namespace korvel::table
