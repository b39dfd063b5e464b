/*
 * Checks what opening a writer session rebuilds from storage: the epoch, the next LSN and WAL
 * sequence, and the memtable. Several tests install a manifest with chosen tables, WAL segments
 * and perhaps a memtable snapshot, open a session, and read back which nodes it holds. Descriptors
 * must be added to the manifest before it is installed, since the open reads the installed one.
 * Other tests damage stored objects and check the error, or compare batch replay of random
 * segments with a memtable filled record by record. The last opens several sessions over one store
 * to see the older one fenced.
 */
#include <gtest/gtest.h>

#include <random>

#include "korvel/storage/manifest_resolve.h"
#include "korvel/storage/memtable_snapshot.h"
#include "korvel/storage/recovery.h"
#include "memtable_reading.h"
#include "session_fixture.h"

namespace korvel::storage {
namespace {

using testing::Op;

// Only the descriptor is made; no table file is written. Its highest LSN is what the tests vary.
core::SstDescriptor table_up_to(std::uint64_t max_lsn) {
  core::SstDescriptor d;
  d.path_ = "sst/level0/t.parquet";
  d.max_lsn_ = max_lsn;
  return d;
}

// A tombstone counts as present, because only the lookup's result is tested and not its operation.
// The id 200 checks rely on this.
bool has_node(const WriterSession& s, std::uint8_t id) {
  return s.memtable().map().find(MemKey::node(testing::id_first(id))) != nullptr;
}

TEST(SessionOpen, EmptyNamespaceIsBootstrapped) {
  testing::SessionFixture f;
  WriterSession s = f.open();
  EXPECT_EQ(s.next_lsn(), 1u);
  EXPECT_EQ(s.next_wal_seq(), 1u);
  EXPECT_EQ(s.writer().epoch, 0u);
  EXPECT_EQ(s.current().pointer.version_, 0u);
  EXPECT_NE(s.writer().writer_id, s.current().manifest.writer_id_);
  EXPECT_EQ(s.memtable().entry_count(), 0u);
}

TEST(SessionOpen, EveryOpenRaisesTheEpoch) {
  testing::SessionFixture f;
  // Opening itself moves the manifest on: from version 5 and epoch 4 the session ends up at
  // version 6 and epoch 5, and the manifest it holds carries the raised epoch.
  f.build.install(f.build.manifest(5, 4));
  WriterSession s = f.open();
  EXPECT_EQ(s.writer().epoch, 5u);
  EXPECT_EQ(s.current().pointer.version_, 6u);
  EXPECT_EQ(s.current().manifest.epoch_, 5u);
  EXPECT_NE(s.current().manifest.writer_id_, s.writer().writer_id);
}

// Tables cover LSNs up to `table_lsn`; segment 3 holds 41..45 and segment 4 holds 46..60 (listed
// in the manifest out of order); the snapshot covers 50 and holds one entry of its own (id 200).
struct ReplayFixture : testing::SessionFixture {
  explicit ReplayFixture(std::uint64_t table_lsn) {
    core::Manifest m = build.manifest(2, 0);
    m.ssts_.push_back(table_up_to(table_lsn));
    m.wal_segments_.push_back(build.segment(4, 46, 60));
    m.wal_segments_.push_back(build.segment(3, 41, 45));
    build.install(m);
    Memtable snap;
    // No segment writes id 200, so finding it shows that the snapshot was applied. The segments'
    // nodes carry their own LSN as id, so the ids found show which records were replayed.
    snap.insert(MemKey::node(testing::id_first(200)), 50, WalOp::tombstone());
    EXPECT_TRUE(write_memtable_snapshot(ns, snap, 50).has_value());
  }
};

TEST(SessionOpen, ReplaysOnlyWhatTheSnapshotDoesNotCover) {
  ReplayFixture f(40);
  // Segment 3 ends at 45, below the 50 the snapshot covers, so the open skips it whole and does
  // not meet this failure. Segment 4 straddles 50: its records 46 to 50 are dropped and 51 to 60
  // replayed.
  f.store->fail(Op::Get, store::wal_segment_path(f.ns.paths, 3), testing::generic_failure());
  WriterSession s = f.open();  // segment 3 is never fetched
  EXPECT_EQ(s.next_lsn(), 61u);
  EXPECT_TRUE(has_node(s, 200));
  for (std::uint8_t id = 41; id <= 50; ++id) EXPECT_FALSE(has_node(s, id)) << int(id);
  for (std::uint8_t id = 51; id <= 60; ++id) EXPECT_TRUE(has_node(s, id)) << int(id);
  EXPECT_EQ(s.next_wal_seq(), 5u);
}

// The tie at 50 goes to the tables. Without the snapshot both segments are replayed from their
// first record, 41 to 50 included, so the tables' own LSN does not trim the replay.
TEST(SessionOpen, ASnapshotNoNewerThanTheTablesIsIgnored) {
  ReplayFixture f(50);
  WriterSession s = f.open();
  EXPECT_EQ(s.next_lsn(), 61u);
  EXPECT_FALSE(has_node(s, 200));
  for (std::uint8_t id = 41; id <= 60; ++id) EXPECT_TRUE(has_node(s, id)) << int(id);
}

TEST(SessionOpen, NextLsnCountsTheTables) {
  testing::SessionFixture f;
  core::Manifest m = f.build.manifest(1, 0);
  // One above this is the largest 64-bit value. The counter stays there instead of wrapping to 0,
  // so the take and the staged tombstone below both get the same LSN.
  m.ssts_.push_back(table_up_to(~0ull - 1));
  f.build.install(m);
  WriterSession s = f.open();
  EXPECT_EQ(s.next_lsn(), ~0ull);
  EXPECT_EQ(s.take_lsn(), ~0ull);
  EXPECT_EQ(*s.stage_edge_tombstone("T", testing::id_first(1), testing::id_first(2)), ~0ull);
}

// A snapshot that fails its checksum or does not decode is passed over: the WAL replays what it
// held. One written before checksums still reads.
TEST(SessionOpen, ADamagedSnapshotIsPassedOverForTheWal) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "written before checksums" : "checksummed");
    ReplayFixture f(40);
    const store::ObjectPath key = store::memtable_snapshot_path(f.ns.paths);
    std::vector<std::uint8_t> bytes = testing::read_object(f.ns, key).to_vector();
    if (plain) {
      // The same snapshot as version 1 wrote it: no checksum.
      bytes.resize(bytes.size() - 8);
      // The first byte holds the format version. It is lowered together with cutting the 8
      // trailing checksum bytes, so that the file is read as one without a checksum.
      bytes[0] = 1;
      ASSERT_TRUE(f.ns.store->put(key, base::Bytes::from_vector(bytes)).has_value());
      WriterSession s = f.open();
      EXPECT_TRUE(has_node(s, 200));  // the snapshot's own entry: it was applied
      for (std::uint8_t id = 41; id <= 50; ++id) EXPECT_FALSE(has_node(s, id)) << int(id);
      continue;
    }
    // Only the checksum can expose this change. With the snapshot passed over, replay starts at
    // 41, so the entries it covered come from the segments and id 200 is absent.
    bytes[40] ^= 0x04;  // inside the entry's id: the bytes still decode
    ASSERT_TRUE(f.ns.store->put(key, base::Bytes::from_vector(bytes)).has_value());
    WriterSession s = f.open();
    EXPECT_EQ(s.next_lsn(), 61u);
    EXPECT_FALSE(has_node(s, 200));
    for (std::uint8_t id = 41; id <= 60; ++id) EXPECT_TRUE(has_node(s, id)) << int(id);
  }
}

TEST(SessionOpen, UnnamedSegmentsPushTheSequenceButAreNotReplayed) {
  testing::SessionFixture f;
  core::Manifest m = f.build.manifest(1, 0);
  m.wal_segments_.push_back(f.build.segment(1, 1, 1));
  m.wal_segments_.push_back(f.build.segment(2, 2, 2));
  // Stored but not added to the manifest. Its number still counts as taken, so the next sequence
  // is 4 and the next segment does not land on it, while its record is left out: the next LSN
  // stays 3 and node 3 is missing.
  f.build.segment(3, 3, 3);
  f.build.install(m);
  WriterSession s = f.open();
  EXPECT_EQ(s.next_wal_seq(), 4u);
  EXPECT_EQ(s.next_lsn(), 3u);
  EXPECT_FALSE(has_node(s, 3));
}

TEST(SessionOpen, DamagedLogAndSnapshotFailTheOpen) {
  struct Case {
    const char* name;
    // Runs before the manifest is installed, so changes to it reach the open; the store can be
    // changed as well.
    std::function<void(testing::SessionFixture&, core::Manifest&)> setup;
    std::function<bool(const core::StorageError&)> check;
  };
  auto display_is = [](std::string text) {
    return [text](const core::StorageError& e) { return e.display() == text; };
  };
  const Case cases[] = {
      {"a named segment is missing",
       [](testing::SessionFixture& f, core::Manifest& m) {
         m.wal_segments_.push_back(f.build.segment(1, 1, 2));
         ASSERT_TRUE(f.ns.store->delete_object(store::wal_segment_path(f.ns.paths, 1)).has_value());
       },
       [](const core::StorageError& e) { return e.is<core::StorageError::ObjectStore>(); }},
      {"last LSN differs from the descriptor",
       [](testing::SessionFixture& f, core::Manifest& m) {
         auto d = f.build.segment(1, 1, 2);
         d.last_lsn_ = 3;
         m.wal_segments_.push_back(d);
       },
       display_is("corrupted artefact at acme/wal/0000000000000001.wal: wal segment 1 declared last_lsn=3 in "
                  "manifest but body carries last_lsn=2")},
      {"an entry carries another LSN than its record",
       [](testing::SessionFixture& f, core::Manifest& m) {
         auto entry = encode_wal_entry(testing::node_entry(1, 7));
         // The record and the descriptor below agree on 8, so the last-LSN check passes and only
         // the entry inside, encoded with 7, can fail.
         const std::vector<WalRecord> records{{*entry, 8}};
         const store::ObjectPath key = store::wal_segment_path(f.ns.paths, 1);
         ASSERT_TRUE(f.ns.store->put(key, *encode_wal_segment(records)).has_value());
         m.wal_segments_.push_back(core::WalSegmentDescriptor{1, key.text(), 8, std::nullopt});
       },
       display_is("corrupted artefact at acme/wal/0000000000000001.wal: wal segment 1: WalEntry.lsn=7 differs "
                  "from WalRecord.lsn=8")},
      {"a record is not a WalEntry",
       [](testing::SessionFixture& f, core::Manifest& m) {
         const std::vector<WalRecord> records{{base::Bytes::copy_of(std::string_view("junk")), 1}};
         const store::ObjectPath key = store::wal_segment_path(f.ns.paths, 1);
         ASSERT_TRUE(f.ns.store->put(key, *encode_wal_segment(records)).has_value());
         m.wal_segments_.push_back(core::WalSegmentDescriptor{1, key.text(), 1, std::nullopt});
       },
       [](const core::StorageError& e) {
         return e.display().starts_with("invariant violation: acme/wal/0000000000000001.wal: le-codec decode WalEntry: ");
       }},
      {"in a segment decoded in slices, the first of two damaged records",
       [](testing::SessionFixture& f, core::Manifest& m) {
         std::vector<WalRecord> records;
         // Record 20,000 carries LSN 7 and record 36,000 does not decode. The open must report the
         // earlier one, whichever slice meets its damage first.
         for (std::uint64_t lsn = 1; lsn <= 40'000; ++lsn) {
           if (lsn == 36'000) {
             records.push_back({base::Bytes::copy_of(std::string_view("junk")), lsn});
             continue;
           }
           const std::uint64_t logged = lsn == 20'000 ? 7 : lsn;
           records.push_back({*encode_wal_entry(testing::node_entry(static_cast<std::uint8_t>(lsn), logged)), lsn});
         }
         const store::ObjectPath key = store::wal_segment_path(f.ns.paths, 1);
         ASSERT_TRUE(f.ns.store->put(key, *encode_wal_segment(records)).has_value());
         m.wal_segments_.push_back(core::WalSegmentDescriptor{1, key.text(), 40'000, std::nullopt});
       },
       display_is("corrupted artefact at acme/wal/0000000000000001.wal: wal segment 1: WalEntry.lsn=7 differs "
                  "from WalRecord.lsn=20000")},
      {"a damaged memtable snapshot the WAL cannot stand in for",
       [](testing::SessionFixture& f, core::Manifest& m) {
         m.wal_segments_.push_back(f.build.segment(1, 1, 2));
         // With the snapshot unreadable, the open turns to the WAL, and this deleted segment makes
         // that fail too; the error must carry both causes.
         ASSERT_TRUE(f.ns.store->delete_object(store::wal_segment_path(f.ns.paths, 1)).has_value());
         ASSERT_TRUE(
             f.ns.store->put(store::memtable_snapshot_path(f.ns.paths), base::Bytes::copy_of(std::string_view("abc")))
                 .has_value());
       },
       [](const core::StorageError& e) {
         return e.display().starts_with("corrupted artefact at acme/memtable_snapshot.bin: le-codec decode memtable "
                                        "snapshot: ") &&
                e.display().find("; the WAL cannot stand in for it: object store error: ") != std::string::npos;
       }},
      {"a segment declaring a last LSN below the one before it",
       [](testing::SessionFixture& f, core::Manifest& m) {
         m.wal_segments_.push_back(f.build.segment(1, 1, 5));
         auto d = f.build.segment(2, 6, 9);
         // The body really ends at 9, yet the expected message is about the order of the
         // descriptors, so that check comes before the body is compared.
         d.last_lsn_ = 4;
         m.wal_segments_.push_back(d);
       },
       display_is("corrupted artefact at acme/wal/0000000000000002.wal: wal segment 2 declared last_lsn=4 in "
                  "manifest, not above last_lsn=5 of segment 1")},
      {"a segment declaring no last LSN",
       [](testing::SessionFixture& f, core::Manifest& m) {
         auto d = f.build.segment(1, 1, 2);
         d.last_lsn_ = 0;
         m.wal_segments_.push_back(d);
       },
       display_is("corrupted artefact at acme/wal/0000000000000001.wal: wal segment 1 declared last_lsn=0 in "
                  "manifest, as no commit's segment does")},
      {"a snapshot that cannot be fetched",
       [](testing::SessionFixture& f, core::Manifest&) {
         // A failed fetch is not treated as damage: the open returns the error and does not fall
         // back to the WAL.
         f.store->fail(Op::Get, store::memtable_snapshot_path(f.ns.paths), testing::generic_failure());
       },
       [](const core::StorageError& e) { return e.is<core::StorageError::ObjectStore>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SessionFixture f;
    core::Manifest m = f.build.manifest(1, 0);
    c.setup(f, m);
    f.build.install(m);
    const core::StorageError e = f.open_error();
    EXPECT_TRUE(c.check(e)) << e.display();
  }
}

// Each segment is replayed as the batch its commit applied, so large ones lie beside the tree as
// runs again. Whatever the segments hold (repeated keys within and across them, tombstones, nodes
// under several labels, edge types that prefix one another, small segments after large ones,
// records older than others in their segment, a memtable snapshot that covers part of a segment),
// the memtable reads as one that had every record put in one by one, in log order.
TEST(SessionOpen, ReplayedBatchesReadAsRecordByRecordReplay) {
  std::mt19937_64 rng(47);
  std::vector<core::NodeId> ids;
  // First bytes at both ends and around the middle would show up a comparison that treats bytes as
  // signed. With only six ids in all, keys collide often.
  for (std::uint8_t b : {0x00, 0x01, 0x7f, 0x80, 0xff}) ids.push_back(testing::id_first(b));
  ids.push_back(testing::id_filled(0x02));
  const std::vector<std::string> types = {"A", "AB", "B"};
  const std::vector<MemKey> tried = testing::keys_between(ids, types);
  const std::vector<std::string> read_types = {"", "A", "AB", "B"};
  const std::vector<std::uint32_t> labels = {1, 2, 3, kUnreadableLabels};
  auto op_of = [&](const MemKey& key) {
    if (rng() % 6 == 0) return WalOp::tombstone();
    std::string record = "{\"properties\":{\"v\":" + std::to_string(rng() % 100) + "},\"schema_version\":1";
    if (key.as_node()) {
      const char* label_sets[] = {"[1]", "[2]", "[1,2]", "[2,3]", "[]"};
      record += std::string(",\"labels\":") + label_sets[rng() % 5];
    }
    return WalOp::upsert(base::Bytes::copy_of(std::string_view(record + "}")));
  };

  std::size_t most_runs = 0;
  for (int round = 0; round < 8; ++round) {
    testing::SessionFixture f;
    core::Manifest m = f.build.manifest(1, 0);
    std::vector<std::vector<WalEntry>> segments;
    std::uint64_t lsn = 1;
    for (int s = 0; s < 10 + round; ++s) {
      // About one segment in three gets 1 to 4 records and the others 8 to 47, so sizes fall on
      // both sides of the run threshold of 8 used below.
      const std::size_t size = rng() % 3 == 0 ? 1 + rng() % 4 : 8 + rng() % 40;
      const bool older = s > 2 && rng() % 7 == 0;
      std::vector<WalEntry>& entries = segments.emplace_back();
      for (std::size_t i = 0; i < size; ++i) {
        const core::NodeId& a = ids[rng() % ids.size()];
        const core::NodeId& b = ids[rng() % ids.size()];
        MemKey key = rng() % 3 == 0 ? MemKey::node(a) : MemKey::edge(types[rng() % types.size()], a, b);
        WalOp op = op_of(key);
        // A segment's last record is its newest: segments' last LSNs ascend, as commits make them.
        entries.push_back(WalEntry{std::move(key), std::move(op), older && i + 1 < size ? 1 + rng() % lsn : lsn++});
      }
    }
    // From the second round on, a snapshot covers everything up to the middle of a segment.
    std::uint64_t covered = 0;
    if (round > 0) {
      const auto& cut = segments[rng() % segments.size()];
      covered = cut[cut.size() / 2].lsn;
      Memtable snap;
      for (const auto& entries : segments)
        for (const WalEntry& e : entries)
          if (e.lsn <= covered) snap.insert(e.key, e.lsn, e.op);
      ASSERT_TRUE(write_memtable_snapshot(f.ns, snap, covered).has_value());
    }
    for (std::size_t s = 0; s < segments.size(); ++s) {
      std::vector<WalRecord> records;
      for (const WalEntry& e : segments[s]) records.push_back({*encode_wal_entry(e), e.lsn});
      const store::ObjectPath key = store::wal_segment_path(f.ns.paths, s + 1);
      ASSERT_TRUE(f.ns.store->put(key, *encode_wal_segment(records)).has_value());
      m.wal_segments_.push_back(core::WalSegmentDescriptor{s + 1, key.text(), records.back().lsn, std::nullopt});
    }

    // Record by record: the snapshot's entries in file order, then each segment's newer records.
    Memtable expected;
    // Starts at the covered LSN because the next LSN must pass it even when no segment has newer
    // records.
    std::uint64_t highest = covered;
    if (round > 0) {
      auto snap = read_memtable_snapshot(f.ns);
      ASSERT_TRUE(snap.has_value() && snap->has_value());
      for (auto& e : (*snap)->entries) expected.insert(e.key, e.lsn, e.op);
    }
    for (const auto& entries : segments) {
      // The last record has its segment's highest LSN, so this skips a segment the snapshot covers
      // in full; a partly covered one is filtered record by record below.
      if (entries.back().lsn <= covered) continue;
      for (const WalEntry& e : entries)
        if (e.lsn > covered) {
          expected.insert(e.key, e.lsn, e.op);
          highest = std::max(highest, e.lsn);
        }
    }

    const testing::MapReading reading = testing::read_all(expected.map(), tried, read_types, ids, labels);
    // The low threshold lets small batches become runs, and the other is the memtable's own. Both
    // results must read the same, since the layout may not change what is read.
    for (const std::size_t run_min_ops : {std::size_t{8}, Memtable::kRunMinOps}) {
      auto recovered = recover_memtable(f.ns, m, run_min_ops);
      ASSERT_TRUE(recovered.has_value()) << recovered.error().display();
      const Memtable& got = recovered->memtable;
      ASSERT_EQ(testing::read_all(got.map(), tried, read_types, ids, labels), reading) << "round " << round;
      EXPECT_EQ(got.entry_count(), expected.entry_count());
      EXPECT_EQ(got.approx_bytes(), expected.approx_bytes());
      EXPECT_EQ(recovered->next_lsn, highest + 1);
      if (run_min_ops == 8) most_runs = std::max(most_runs, got.map().runs().size());
    }
  }
  // Keeps the test from passing without its subject: at least one recovery must have left two or
  // more runs beside the tree.
  EXPECT_GE(most_runs, 2u);
}

TEST(SessionOpen, SnapshotIntervalIsReadAtEveryOpen) {
  const std::pair<const char*, std::uint64_t> cases[] = {{"+10", 10}, {" 10", 0}, {"10x", 0}, {"-1", 0}, {"", 0}};
  for (const auto& [value, expected] : cases) {
    // Declared before the fixture's open so that the variable is already set when it is read. A
    // leading plus is accepted; a leading space, trailing text or a minus sign gives 0.
    testing::ScopedEnv env(kSnapshotEveryVariable, value);
    testing::SessionFixture f;
    EXPECT_EQ(f.open().snapshot_every(), expected) << value;
  }
}

TEST(SessionOpen, ALaterOpenFencesTheEarlierSession) {
  testing::SessionFixture f;
  WriterSession first = f.open();
  testing::stage_nodes(first, 1, 1);
  ASSERT_TRUE(first.commit_batch().has_value());

  WriterSession second = f.open();
  EXPECT_EQ(second.writer().epoch, first.writer().epoch + 1);
  // Staging still works in the fenced session; it learns of the newer epoch only when it commits.
  testing::stage_nodes(first, 1, 2);
  auto fenced = first.commit_batch();
  ASSERT_FALSE(fenced.has_value());
  EXPECT_EQ(fenced.error(), core::StorageError::fenced(first.writer().epoch, second.writer().epoch));

  // The fenced write is nowhere: not in the second session, not after another open.
  testing::stage_nodes(second, 1, 3);
  ASSERT_TRUE(second.commit_batch().has_value());
  WriterSession third = f.open();
  EXPECT_TRUE(has_node(third, 1));
  EXPECT_FALSE(has_node(third, 2));
  EXPECT_TRUE(has_node(third, 3));
}

}  // namespace
}  // namespace korvel::storage
