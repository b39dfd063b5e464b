/*
 * Checks the pieces a staged write passes through on its way to being readable. An LSN counter
 * numbers the entries; a batch stores each one twice, as an encoded WAL record and as a memtable
 * operation, and the two lists must keep the same length and order. The records are then encoded
 * into a segment and listed in the next manifest, while releasing the batch hands its operations
 * to the memtable. Snapshots are built over a view of the memtable, with or without the staged
 * operations, and must not change when later writes are staged or applied.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "korvel/base/hash.h"
#include "korvel/storage/snapshot_state.h"
#include "korvel/storage/staged_batch.h"
#include "korvel/storage/wal_append.h"
#include "wal_test_util.h"

namespace korvel::storage {
namespace {

using testing::id_filled;

// The bytes are copied, so a temporary string may be passed, as the entry lambda below does.
WalOp upsert(std::string_view json) { return WalOp::upsert(base::Bytes::copy_of(json)); }

TEST(LsnCounter, GivesConsecutiveValuesAndSaturates) {
  LsnCounter fresh(1);
  EXPECT_EQ(fresh.take(), 1u);
  EXPECT_EQ(fresh.take(), 2u);
  EXPECT_EQ(fresh.next(), 3u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // From one below the maximum, the counter gives that value and then the maximum again and again;
  // it does not wrap to 0.
  LsnCounter top(kMax - 1);
  EXPECT_EQ(top.take(), kMax - 1);
  EXPECT_EQ(top.take(), kMax);
  EXPECT_EQ(top.take(), kMax);
  EXPECT_EQ(top.next(), kMax);
  // Many taken at once are the ones taken one by one, up to and past the ceiling.
  for (const std::uint64_t start : {std::uint64_t{1}, kMax - 3, kMax}) {
    for (const std::uint64_t count : {0, 1, 3, 4, 6}) {
      LsnCounter one(start), many(start);
      const std::uint64_t first = many.take_many(count);
      // A position past the ceiling must be clamped as well: from kMax - 3, six values are kMax -
      // 3, kMax - 2, kMax - 1 and then kMax three times. With a count of 0, only next() is
      // compared.
      for (std::uint64_t i = 0; i < count; ++i) EXPECT_EQ(LsnCounter::nth(first, i), one.take()) << start << " " << i;
      EXPECT_EQ(many.next(), one.next()) << start << " " << count;
    }
  }
}

TEST(StagedBatch, BothListsDescribeTheSameWritesInOrder) {
  StagedBatch batch;
  LsnCounter lsns(1);
  const std::vector<WalEntry> entries = {
      {MemKey::node(id_filled(1)), upsert("{\"labels\":[0]}"), lsns.take()},
      {MemKey::edge("KNOWS", id_filled(1), id_filled(2)), upsert("{}"), lsns.take()},
      {MemKey::edge("KNOWS", id_filled(1), id_filled(2)), WalOp::tombstone(), lsns.take()},
  };
  // The second and third entries share a key and both are kept: the batch records every write in
  // order and does not merge them.
  for (const WalEntry& e : entries) ASSERT_TRUE(batch.stage_entry(e).has_value());
  ASSERT_EQ(batch.size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const WalRecord& record = batch.wal_records()[i];
    const StagedMemOp& op = batch.mem_ops()[i];
    EXPECT_EQ(record.lsn, i + 1);
    EXPECT_EQ(op.lsn, i + 1);
    EXPECT_EQ(decode_wal_entry(record.payload).value(), entries[i]);
    EXPECT_EQ(op, (StagedMemOp{entries[i].key, entries[i].lsn, entries[i].op}));
  }
  // A failed batch call cuts the batch back to where it found it; both lists stay in step.
  batch.truncate(5);
  EXPECT_EQ(batch.size(), 3u);
  batch.truncate(2);
  ASSERT_EQ(batch.size(), 2u);
  ASSERT_EQ(batch.mem_ops().size(), 2u);
  EXPECT_EQ(batch.mem_ops().back().lsn, 2u);
  auto ops = batch.release();
  EXPECT_EQ(ops.size(), 2u);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.mem_ops().empty());
}

// A load keeps the memory of each committed batch's records for the next batch. Whatever the
// sizes (many small records over several blocks, a few large ones, one too large for a block) and
// whether entries come one by one or in groups encoded side by side, every record is its entry's
// own encoding, and records still held from an earlier batch keep their bytes while later batches
// are staged.
TEST(StagedBatch, RecordMemoryKeptFromBatchToBatchNeverChangesARecord) {
  StagedBatch batch;
  batch.keep_record_memory(true);
  auto entry = [](std::size_t i, std::size_t payload_size) {
    // Everything in the entry follows from i and the payload size, so the expected encoding can be
    // made again at each check without keeping a copy.
    const auto id = static_cast<std::uint8_t>(i % 251);
    return WalEntry{MemKey::edge("E", id_filled(id), testing::id_first(static_cast<std::uint8_t>(i % 7))),
                    upsert(std::string(payload_size, static_cast<char>('a' + i % 26))), i + 1};
  };
  struct Round {
    std::size_t count;
    std::size_t payload_size;
    bool discard;
  };
  std::vector<WalRecord> held;
  for (const Round round : {Round{60000, 100, false}, Round{40, 300000, false}, Round{20000, 10, true},
                            Round{3, 2000000, false}, Round{70000, 90, false}}) {
    SCOPED_TRACE(round.count);
    // The first half in groups of up to 25,000 (some larger than a block), the rest one by one.
    for (std::size_t i = 0; i < round.count / 2; i += 25000) {
      std::vector<WalEntry> group;
      for (std::size_t k = i; k < std::min(i + 25000, round.count / 2); ++k) group.push_back(entry(k, round.payload_size));
      ASSERT_TRUE(batch.stage_entries(std::move(group)));
    }
    for (std::size_t i = round.count / 2; i < round.count; ++i)
      ASSERT_TRUE(batch.stage_entry(entry(i, round.payload_size)));
    ASSERT_EQ(batch.size(), round.count);
    for (std::size_t i = 0; i < round.count; ++i) ASSERT_EQ(batch.mem_ops()[i].lsn, i + 1);
    for (std::size_t i = 0; i < round.count; ++i)
      ASSERT_EQ(batch.wal_records()[i].payload, *encode_wal_entry(entry(i, round.payload_size))) << i;
    // Filled in the first round only, with the last 100 of its 60,000 records, entries 59,900 to
    // 59,999. Holding them through the later rounds checks that memory still referenced is not
    // written over.
    if (held.empty()) held.assign(batch.wal_records().end() - 100, batch.wal_records().end());
    if (round.discard)
      batch.discard();
    else
      batch.release();
  }
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].payload, *encode_wal_entry(entry(59900 + i, 100)));
}

TEST(StagedBatch, AnEntryNoRecordCanFrameIsRefusedAndNothingIsStaged) {
  StagedBatch batch;
  ASSERT_TRUE(batch.stage_entry({MemKey::node(id_filled(1)), WalOp::tombstone(), 1}).has_value());
  auto owner = std::make_shared<int>(0);
  // Claims 4,294,967,295 bytes over a single int, so the payload must not be read: the size has to
  // be refused before anything is copied. The rest of the entry adds 48 bytes, giving the
  // 4,294,967,343 in the message.
  auto huge = base::Bytes::borrow(owner, reinterpret_cast<const std::uint8_t*>(owner.get()), 0xffffffffu);
  auto refused = batch.stage_entry({MemKey::node(id_filled(2)), WalOp::upsert(huge), 2});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invariant violation: le-codec encode WalEntry: entry of 4294967343 bytes does not fit a WAL record "
            "(at most 4294967295 bytes)");
  EXPECT_EQ(batch.wal_records().size(), 1u);
  EXPECT_EQ(batch.mem_ops().size(), 1u);
  // The first entry is valid, yet it must not remain: a group is staged whole or not at all.
  std::vector<WalEntry> group = {{MemKey::node(id_filled(3)), WalOp::tombstone(), 3},
                                 {MemKey::node(id_filled(2)), WalOp::upsert(huge), 4}};
  auto group_refused = batch.stage_entries(std::move(group));
  ASSERT_FALSE(group_refused.has_value());
  EXPECT_EQ(group_refused.error().display(), refused.error().display());
  EXPECT_EQ(batch.wal_records().size(), 1u);
  EXPECT_EQ(batch.mem_ops().size(), 1u);
}

TEST(WalAppend, NextManifestListsTheSegmentWhoseBytesItHashed) {
  core::Manifest current;
  current.version_ = 4;
  current.epoch_ = 2;
  current.wal_segments_.push_back({1, "ns/wal/0000000000000001.wal", 3, 99});
  auto session_labels = core::Interner::from_strings({"Person", "City"});
  const base::Uuid writer = base::Uuid::from_bytes(id_filled(0x5a).bytes());

  StagedBatch batch;
  ASSERT_TRUE(batch.stage_entry({MemKey::node(id_filled(1)), upsert("{}"), 4}).has_value());
  ASSERT_TRUE(batch.stage_entry({MemKey::node(id_filled(2)), WalOp::tombstone(), 5}).has_value());
  auto encoded = encode_batch(batch.wal_records()).value();
  EXPECT_EQ(encoded.last_lsn, 5u);
  EXPECT_EQ(encoded.xxh3, base::xxh3_64(encoded.segment.span()));
  EXPECT_EQ(decode_wal_segment(2, encoded.segment).value(), batch.wal_records());

  // The append raises the version from 4 to 5 but keeps the epoch at 2. It takes the labels from
  // the session, keeps the old segment entry and adds the new one after it, with the last LSN and
  // hash of the encoded batch.
  core::Manifest next = prepare_wal_append(current, writer, session_labels, encoded, 2, "ns/wal/0000000000000002.wal");
  EXPECT_EQ(next.version_, 5u);
  EXPECT_EQ(next.epoch_, 2u);
  EXPECT_EQ(next.writer_id_, writer);
  EXPECT_EQ(next.label_dict_, session_labels);
  ASSERT_EQ(next.wal_segments_.size(), 2u);
  EXPECT_EQ(next.wal_segments_[0], current.wal_segments_[0]);
  EXPECT_EQ(next.wal_segments_[1],
            (core::WalSegmentDescriptor{2, "ns/wal/0000000000000002.wal", 5, encoded.xxh3}));
}

// Shared starting state: a manifest that knows one label, four distinct handles, and an empty
// memtable and batch with LSNs from 1. The handles are plain ints because the tests only compare
// which pointer comes out.
class SnapshotStateTest : public ::testing::Test {
 protected:
  SnapshotStateTest() {
    auto m = std::make_shared<core::Manifest>();
    m->label_dict_ = core::Interner::from_strings({"Person"});
    manifest = m;
    handles.cache_set = std::make_shared<int>(1);
    handles.node_cache = std::make_shared<int>(2);
    handles.adjacency_cache = std::make_shared<int>(3);
    handles.table_memo = std::make_shared<int>(4);
  }
  std::shared_ptr<const core::Manifest> manifest;
  ReadHandles handles;
  Memtable memtable;
  StagedBatch batch;
  LsnCounter lsns{1};
};

TEST_F(SnapshotStateTest, ASnapshotNeverShowsACommitMadeAfterIt) {
  const MemKey a = MemKey::node(id_filled(1));
  ASSERT_TRUE(batch.stage_entry({a, upsert("{}"), lsns.take()}).has_value());
  // The entry is staged but not applied at this point; a plain snapshot shows neither the write
  // nor a staged overlay.
  SnapshotState before = build_snapshot(manifest, memtable.view(), handles);
  memtable.apply(batch.release());
  MemMap published = memtable.view();
  SnapshotState after = build_snapshot(manifest, published, handles);

  EXPECT_EQ(before.memtable.find(a), nullptr);
  ASSERT_NE(after.memtable.find(a), nullptr);
  EXPECT_FALSE(before.staged.has_value());

  // A later commit changes the same leaf in place for the session, never for `after`.
  ASSERT_TRUE(batch.stage_entry({a, WalOp::tombstone(), lsns.take()}).has_value());
  memtable.apply(batch.release());
  EXPECT_FALSE(after.memtable.find(a)->op.is_tombstone());
  EXPECT_TRUE(memtable.map().find(a)->op.is_tombstone());
  EXPECT_EQ(after.handles.adjacency_cache, handles.adjacency_cache);
  EXPECT_EQ(after.handles.table_memo, handles.table_memo);
}

TEST_F(SnapshotStateTest, OverlayHoldsTheBatchAsItWasWhenBuilt) {
  const MemKey a = MemKey::node(id_filled(1));
  const MemKey b = MemKey::node(id_filled(2));
  ASSERT_TRUE(batch.stage_entry({a, upsert("{}"), lsns.take()}).has_value());
  ASSERT_TRUE(batch.stage_entry({a, WalOp::tombstone(), lsns.take()}).has_value());
  auto labels = core::Interner::from_strings({"Person", "City"});
  // Both staged operations are on one key, so the overlay has a single entry, the later one: the
  // tombstone at LSN 2. Nothing was applied, so the memtable part stays empty.
  SnapshotState staged = build_snapshot_with_staged(manifest, labels, memtable.view(), batch.mem_ops(), handles);

  ASSERT_TRUE(staged.staged.has_value());
  EXPECT_EQ(staged.staged->size(), 1u);
  EXPECT_EQ(*staged.staged->find(a), (MemEntry{WalOp::tombstone(), 2}));
  EXPECT_TRUE(staged.memtable.empty());
  // The snapshot gets its own manifest with the session's labels, where City follows Person at
  // index 1; the shared manifest must not gain it.
  EXPECT_EQ(staged.manifest->label_dict_.lookup("City"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(manifest->label_dict_.lookup("City"), std::nullopt);
  // Only the table-file caches come along.
  EXPECT_EQ(staged.handles.cache_set, handles.cache_set);
  EXPECT_EQ(staged.handles.node_cache, nullptr);
  EXPECT_EQ(staged.handles.adjacency_cache, nullptr);
  EXPECT_EQ(staged.handles.table_memo, nullptr);

  // The batch grows after the build; the overlay must be separate from its list and still hold one
  // entry.
  ASSERT_TRUE(batch.stage_entry({b, upsert("{}"), lsns.take()}).has_value());
  EXPECT_EQ(staged.staged->find(b), nullptr);
  EXPECT_EQ(staged.staged->size(), 1u);
}

TEST_F(SnapshotStateTest, WithNothingStagedItIsThePlainSnapshot) {
  // The extra label has no effect here: with no staged operations the result points at the very
  // same manifest and keeps the caches that a staged overlay drops.
  SnapshotState s = build_snapshot_with_staged(manifest, core::Interner::from_strings({"Person", "New"}),
                                               memtable.view(), batch.mem_ops(), handles);
  EXPECT_FALSE(s.staged.has_value());
  EXPECT_EQ(s.manifest, manifest);
  EXPECT_EQ(s.handles.adjacency_cache, handles.adjacency_cache);
  EXPECT_EQ(s.handles.node_cache, handles.node_cache);
}

}  // namespace
}  // namespace korvel::storage
