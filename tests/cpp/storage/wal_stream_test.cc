// Segments written while their batch is staged: the same bytes and descriptor as a segment encoded
// at the commit, whatever the pieces, and the same outcome when a write fails.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "korvel/base/hash.h"
#include "korvel/storage/parquet_load.h"
#include "korvel/storage/wal_segment_stream.h"
#include "korvel/storage/wal_store.h"
#include "korvel/store/local_store.h"
#include "parquet_load_fixture.h"
#include "session_fixture.h"

namespace korvel::storage {
namespace {

using testing::Op;

NamespaceContext local_namespace(const std::string& root) {
  auto s = store::LocalFileObjectStore::open(root);
  EXPECT_TRUE(s.has_value());
  return NamespaceContext{store::NamespacePaths("", "acme"), *s};
}

// Records of every shape a segment holds: node and edge upserts, an empty payload, a tombstone.
std::vector<WalRecord> mixed_records(std::size_t n) {
  std::vector<WalRecord> records;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t lsn = 100 + i;
    const auto id = testing::id_first(static_cast<std::uint8_t>(i));
    WalEntry entry;
    switch (i % 4) {
      case 0: entry = WalEntry{MemKey::node(id), WalOp::upsert(base::Bytes::copy_of(std::string_view("{\"a\":1}"))), lsn}; break;
      case 1: entry = WalEntry{MemKey::edge("KNOWS", id, testing::id_filled(9)), WalOp::upsert(base::Bytes::copy_of(std::string_view("{}"))), lsn}; break;
      case 2: entry = WalEntry{MemKey::node(id), WalOp::upsert(base::Bytes{}), lsn}; break;
      default: entry = WalEntry{MemKey::edge("T", id, id), WalOp::tombstone(), lsn}; break;
    }
    records.push_back(WalRecord{*encode_wal_entry(entry), lsn});
  }
  return records;
}

std::vector<std::string> temporary_files(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().filename().string().find('#') != std::string::npos) out.push_back(e.path().string());
  return out;
}

TEST(WalSegmentStream, WritesTheBytesAndHashOfTheWholeEncoding) {
  struct Case {
    const char* name;
    std::size_t records;
    std::vector<std::size_t> pieces;  // records per append, in order; the last takes the rest
  };
  const std::vector<Case> cases = {
      {"no record", 0, {}},
      {"no record, an empty append", 0, {0}},
      {"one record", 1, {1}},
      {"pieces with an empty one", 9, {3, 0, 2}},
      {"one record at a time", 6, {1, 1, 1, 1, 1}},
  };
  testing::TempDir dir;
  for (const bool local : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (local ? " (local files)" : " (in memory)"));
      const NamespaceContext ns = local ? local_namespace(dir.file("")) : testing::memory_namespace();
      const store::ObjectPath path = store::wal_segment_path(ns.paths, 7);
      const std::vector<WalRecord> records = mixed_records(c.records);
      auto put = ns.store->begin_streamed_put(path, store::Create{});
      ASSERT_TRUE(put.has_value());
      WalSegmentStream stream(std::move(*put));
      std::size_t at = 0;
      for (const std::size_t n : c.pieces) {
        ASSERT_TRUE(stream.append(std::span(records).subspan(at, n)).has_value());
        at += n;
      }
      ASSERT_TRUE(stream.append(std::span(records).subspan(at)).has_value());
      EXPECT_EQ(stream.record_count(), records.size());

      const EncodedBatch expected = *encode_batch(records);
      const EncodedBatch described = stream.describe(records);
      EXPECT_EQ(described.xxh3, expected.xxh3);
      EXPECT_EQ(described.last_lsn, expected.last_lsn);
      EXPECT_FALSE(ns.store->head(path).has_value()) << "visible before it is published";
      ASSERT_TRUE(stream.publish().has_value());
      auto stored = ns.store->get(path);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->bytes, expected.segment);
      // A second streamed put at the name is refused like a second create.
      auto again = ns.store->begin_streamed_put(path, store::Create{});
      ASSERT_TRUE(again.has_value());
      WalSegmentStream second(std::move(*again));
      auto refused = second.publish();
      ASSERT_FALSE(refused.has_value());
      EXPECT_TRUE(refused.error().is_already_exists());
      ASSERT_TRUE(ns.store->delete_object(path).has_value());
    }
  }
  EXPECT_TRUE(temporary_files(dir.file("")).empty());
}

// A stream told how many records to expect hashes its frames as they go out; whether the count
// comes true or not, it describes the segment as encoding it whole does, also across several writes.
TEST(WalSegmentStream, AnExpectedRecordCountNeverChangesTheDescription) {
  std::vector<WalRecord> large;
  for (std::uint64_t i = 0; i < 5; ++i) {
    const WalEntry entry{MemKey::node(testing::id_first(static_cast<std::uint8_t>(i))),
                         WalOp::upsert(base::Bytes::copy_of(std::string(1500000, static_cast<char>('a' + i)))), 3 + i};
    large.push_back(WalRecord{*encode_wal_entry(entry), entry.lsn});
  }
  struct Case {
    std::vector<WalRecord> records;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {mixed_records(9), 9}, {mixed_records(9), 8}, {mixed_records(9), 10}, {large, 5}, {large, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records.size()) + " records, " + std::to_string(c.expected) + " expected");
    const NamespaceContext ns = testing::memory_namespace();
    const store::ObjectPath path = store::wal_segment_path(ns.paths, 5);
    auto put = ns.store->begin_streamed_put(path, store::Create{});
    ASSERT_TRUE(put.has_value());
    WalSegmentStream stream(std::move(*put));
    stream.expect_records(c.expected);
    ASSERT_TRUE(stream.append(std::span(c.records).first(2)).has_value());
    ASSERT_TRUE(stream.append(std::span(c.records).subspan(2)).has_value());
    const EncodedBatch expected = *encode_batch(c.records);
    EXPECT_EQ(stream.describe(c.records).xxh3, expected.xxh3);
    ASSERT_TRUE(stream.publish().has_value());
    auto stored = ns.store->get(path);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->bytes, expected.segment);
  }
}

// Pieces larger than the stream frames at once go out in several writes: the object still holds
// the bytes of the whole encoding, also when a piece ends exactly where a write would, and a
// framing buffer handed over from an earlier stream adds nothing of its own.
TEST(WalSegmentStream, PiecesLargerThanOneWriteKeepTheBytesOfTheWholeEncoding) {
  std::vector<WalRecord> records;
  for (std::uint64_t i = 0; i < 7; ++i) {
    const WalEntry entry{MemKey::node(testing::id_first(static_cast<std::uint8_t>(i))),
                         WalOp::upsert(base::Bytes::copy_of(std::string(1500000 + i, static_cast<char>('a' + i)))),
                         10 + i};
    records.push_back(WalRecord{*encode_wal_entry(entry), entry.lsn});
  }
  const NamespaceContext ns = testing::memory_namespace();
  const store::ObjectPath path = store::wal_segment_path(ns.paths, 3);
  auto put = ns.store->begin_streamed_put(path, store::Create{});
  ASSERT_TRUE(put.has_value());
  WalSegmentStream stream(std::move(*put), std::vector<std::uint8_t>(100, 0xff));
  // Three records fill a write: the first piece makes two writes and ends where the second does.
  ASSERT_TRUE(stream.append(std::span(records).first(6)).has_value());
  ASSERT_TRUE(stream.append(std::span(records).subspan(6)).has_value());
  const EncodedBatch expected = *encode_batch(records);
  EXPECT_EQ(stream.describe(records).xxh3, expected.xxh3);
  ASSERT_TRUE(stream.publish().has_value());
  auto stored = ns.store->get(path);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bytes, expected.segment);
}

// A session streaming as it stages, cut short in the middle (the stream starts over) and committed:
// the stored segment and its descriptor are those of the records, recovery reads them back, and no
// temporary file is left behind, also by a session dropped with a write in flight.
TEST(WalSegmentStream, SessionCommitsTheSameSegmentAsWithoutTheStream) {
  testing::TempDir dir;
  const NamespaceContext ns = local_namespace(dir.file(""));
  std::vector<WalRecord> staged;
  {
    auto s = WriterSession::open(ns);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto stage = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        ASSERT_TRUE(s->stage_edge_upsert("E", testing::id_first(static_cast<std::uint8_t>(i % 200)),
                                         testing::id_filled(static_cast<std::uint8_t>(i / 200)), core::EdgeWriteRecord{}));
        if (i % 50 == 0) s->stream_staged_wal(40);
      }
    };
    stage(0, 600);
    s->truncate_staged(300);
    stage(300, 1000);
    staged = s->staged().wal_records();
    auto committed = s->commit_batch();
    ASSERT_TRUE(committed && *committed) << (committed ? "" : committed.error().display());
    auto stored = ns.store->get(store::wal_segment_path(ns.paths, (*committed)->wal_seq));
    ASSERT_TRUE(stored.has_value());
    const EncodedBatch expected = *encode_batch(staged);
    EXPECT_EQ(stored->bytes, expected.segment);
    EXPECT_EQ(s->current().manifest.wal_segments_.back().xxh3_, expected.xxh3);
    EXPECT_TRUE(temporary_files(dir.file("")).empty());

    stage(1000, 1200);
  }
  EXPECT_TRUE(temporary_files(dir.file("")).empty());
  auto reopened = WriterSession::open(ns);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(reopened->memtable().entry_count(), 1000u);
}

// A segment write that fails in the middle of a load fails it with the store's error and leaves
// the rows staged since the last commit pending, as a write at the commit would, whether the
// failure is met while later rows are staged, at the file's end, or before a bad row further on;
// the commits before it stay, and committing the pending rows again stores the same bytes.
TEST(WalSegmentStream, AFailedSegmentWriteMidLoadLeavesTheBatchStaged) {
  struct Case {
    const char* name;
    int rows;
    std::vector<int> null_src;  // rows the load would refuse
    std::uint64_t failing;      // the commit whose segment write fails, from 0
    std::size_t committed;      // rows in the memtable after the load
  };
  const std::vector<Case> cases = {
      {"the first of two commits", 40000, {}, 0, 0},
      {"the last commit, at the end of the file", 40000, {}, 1, 20000},
      {"a commit followed by a bad row", 50000, {45000}, 1, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SessionFixture f;
    WriterSession session = f.open();
    testing::TempDir dir;
    const std::string path = dir.file("edges.parquet");
    testing::write_parquet(path,
                           testing::batch_of({{"src", arrow::fixed_size_binary(16), testing::id_json(c.rows, c.null_src)},
                                              {"dst", arrow::fixed_size_binary(16), testing::id_json(c.rows)},
                                              {"n", arrow::int64(), testing::int_json(c.rows)}}));
    const std::uint64_t seq = session.next_wal_seq() + c.failing;
    f.store->fail(Op::Put, store::wal_segment_path(f.ns.paths, seq), testing::generic_failure("disk full"));
    auto failed = load_parquet_edges(session, "E", path, 20000);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), object_store_error(testing::generic_failure("disk full")).display());
    // Exactly 20000 rows were staged when the failing commit was due.
    EXPECT_EQ(session.staged().size(), 20000u);
    EXPECT_EQ(session.next_lsn(), c.committed + 20000u + 1);
    EXPECT_EQ(session.memtable().entry_count(), c.committed);
    EXPECT_EQ(session.next_wal_seq(), seq);
    EXPECT_TRUE(session.unsettled());

    const std::vector<WalRecord> staged = session.staged().wal_records();
    EXPECT_EQ(staged.front().lsn, c.committed + 1);
    auto committed = session.commit_batch();
    ASSERT_TRUE(committed && *committed) << (committed ? "" : committed.error().display());
    auto stored = f.ns.store->get(store::wal_segment_path(f.ns.paths, seq));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->bytes, encode_batch(staged)->segment);
    EXPECT_EQ(session.memtable().entry_count(), c.committed + 20000u);
  }
}

// A load stopped while the segment of its first commit is still being written: the stop waits for
// that write, so the load returns with the commit in (or, if the write fails, with its error ahead
// of the stop's and its batch staged again), the rows staged beside it are dropped, and a reopened
// session finds what the load said it committed.
TEST(WalSegmentStream, AStopWhileACommitIsBeingWrittenWaitsForIt) {
  struct Case {
    const char* name;
    bool write_fails;
  };
  for (const Case& c : {Case{"the write succeeds", false}, Case{"the write fails", true}}) {
    SCOPED_TRACE(c.name);
    testing::SessionFixture f;
    std::optional<WriterSession> opened(f.open());
    WriterSession& session = *opened;
    testing::TempDir dir;
    const std::string path = dir.file("edges.parquet");
    testing::write_parquet(path, testing::batch_of({{"src", arrow::fixed_size_binary(16), testing::id_json(60000)},
                                                    {"dst", arrow::fixed_size_binary(16), testing::id_json(60000)},
                                                    {"n", arrow::int64(), testing::int_json(60000)}}));
    const std::uint64_t seq = session.next_wal_seq();
    const store::ObjectPath segment = store::wal_segment_path(f.ns.paths, seq);
    // The segment's put holds until the load has been told to stop.
    std::mutex mu;
    std::condition_variable changed;
    bool writing = false;
    bool told = false;
    f.store->before_put(segment, [&](store::ObjectStore&) {
      std::unique_lock lock(mu);
      writing = true;
      changed.notify_all();
      changed.wait(lock, [&] { return told; });
    });
    if (c.write_fails) f.store->fail(Op::Put, segment, testing::generic_failure("disk full"));
    // Asked before each part the load stages; the first time after the commit was handed on, it
    // waits for the write to start and stops the load.
    const LoadStop stop{[&] {
                          if (session.next_wal_seq() == seq) return false;
                          std::unique_lock lock(mu);
                          EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return writing; }));
                          told = true;
                          changed.notify_all();
                          return true;
                        },
                        {}};
    auto loaded = load_parquet_edges(session, "E", path, 20000, stop);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(told);
    const std::size_t committed = c.write_fails ? 0 : 20000;
    if (c.write_fails)
      EXPECT_EQ(loaded.error().display(), object_store_error(testing::generic_failure("disk full")).display());
    else
      EXPECT_EQ(loaded.error().display(), core::StorageError::timeout().display());
    EXPECT_EQ(session.memtable().entry_count(), committed);
    EXPECT_EQ(session.staged().size(), 20000 - committed);
    EXPECT_EQ(session.next_wal_seq(), seq + (c.write_fails ? 0 : 1));
    EXPECT_EQ(session.unsettled(), c.write_fails);
    opened.reset();
    EXPECT_EQ(f.open().memtable().entry_count(), committed);
  }
}

// Two loads committing again and again into record memory kept from their earlier commits, in
// commits of different sizes, the second stopped by a bad row after several: every segment holds
// the bytes a session staging the same rows one by one writes, and the failure leaves the same
// writes committed and staged.
TEST(WalSegmentStream, LoadsReusingRecordMemoryWriteTheSegmentsOfPlainStaging) {
  testing::SessionFixture loaded_fixture;
  testing::SessionFixture plain_fixture;
  WriterSession loaded = loaded_fixture.open();
  WriterSession plain = plain_fixture.open();
  testing::TempDir dir;
  auto edges = [&](const std::string& name, int rows, const std::vector<int>& null_src) {
    const std::string path = dir.file(name);
    testing::write_parquet(path, testing::batch_of({{"src", arrow::fixed_size_binary(16), testing::id_json(rows, null_src)},
                                                    {"dst", arrow::fixed_size_binary(16), testing::id_json(rows)},
                                                    {"n", arrow::int64(), testing::int_json(rows)}}));
    return path;
  };
  // A commit of 30000 (10000 left staged), then 19000 and three of 9000 before row 44000 stops
  // the second with 8000 staged.
  ASSERT_TRUE(load_parquet_edges(loaded, "E", edges("a.parquet", 40000, {}), 30000).has_value());
  ASSERT_FALSE(load_parquet_edges(loaded, "E", edges("b.parquet", 50000, {44000}), 9000).has_value());

  std::vector<int> rows;
  for (int i = 0; i < 40000; ++i) rows.push_back(i);
  for (int i = 0; i < 44000; ++i) rows.push_back(i);
  std::size_t next_row = 0;
  auto stage_plain = [&](std::size_t count) {
    for (std::size_t k = 0; k < count; ++k, ++next_row) {
      const int i = rows[next_row];
      const core::NodeId id = testing::ascii_id(testing::row_id(i));
      ASSERT_TRUE(plain.stage_edge_upsert("E", id, id, core::EdgeWriteRecord{{{"n", core::PropertyValue::i64(i)}}, 1}));
    }
  };
  auto segment = [](const WriterSession& s, std::uint64_t seq) {
    auto stored = s.context().store->get(store::wal_segment_path(s.context().paths, seq));
    EXPECT_TRUE(stored.has_value());
    return stored ? stored->bytes : base::Bytes{};
  };
  std::vector<std::size_t> sizes;
  for (const auto& descriptor : loaded.current().manifest.wal_segments_) {
    const base::Bytes bytes = segment(loaded, descriptor.seq_);
    const std::size_t count = decode_wal_segment(descriptor.seq_, bytes)->size();
    sizes.push_back(count);
    stage_plain(count);
    auto committed = plain.commit_batch();
    ASSERT_TRUE(committed && *committed);
    EXPECT_EQ(segment(plain, (*committed)->wal_seq), bytes) << "segment " << descriptor.seq_;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{30000, 19000, 9000, 9000, 9000}));
  stage_plain(rows.size() - next_row);
  EXPECT_EQ(loaded.staged().size(), plain.staged().size());
  EXPECT_EQ(loaded.next_lsn(), plain.next_lsn());
  auto last_loaded = loaded.commit_batch();
  auto last_plain = plain.commit_batch();
  ASSERT_TRUE(last_loaded && *last_loaded && last_plain && *last_plain);
  EXPECT_EQ(segment(loaded, (*last_loaded)->wal_seq), segment(plain, (*last_plain)->wal_seq));
  EXPECT_EQ(loaded.memtable().entry_count(), 44000u);
  EXPECT_EQ(plain.memtable().entry_count(), 44000u);
}

}  // namespace
}  // namespace korvel::storage
