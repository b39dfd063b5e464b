/*
 * Drives batch commits against a store with injected faults and checks what the session, the
 * stored objects and a later open each see. A commit writes a WAL segment and a manifest body,
 * then the pointer that installs the version; losing the segment name leads to one retry under a
 * later number. The tests fail these steps one at a time, commit again, and often reopen the
 * namespace to show that each batch was installed exactly once. Further tests cover stored body
 * bytes, periodic memtable snapshots and a lost hint.
 */
#include <gtest/gtest.h>

#include <functional>

#include "korvel/storage/manifest_cas.h"
#include "korvel/storage/manifest_resolve.h"
#include "korvel/storage/memtable_snapshot.h"
#include "korvel/storage/wal_append.h"
#include "session_fixture.h"

namespace korvel::storage {
namespace {

using testing::Op;

// Version 6 is installed naming segment 1 (LSNs 1 to 3); the open installs version 7. The session
// then stages LSNs 4, 5 and 6 and commits with next_wal_seq 2.
struct CommitFixture : testing::SessionFixture {
  // Optional so that a test can destroy the session before it opens another on the same namespace.
  std::optional<WriterSession> session;

  // The order matters: the version must be installed before open() can replay its segment, and the
  // batch is staged last so that its LSNs follow the three replayed ones.
  CommitFixture() {
    core::Manifest m = build.manifest(6, 0);
    m.wal_segments_.push_back(build.segment(1, 1, 3));
    build.install(m);
    session.emplace(open());
    testing::stage_nodes(*session, 3, 10);
  }
  store::ObjectPath wal(std::uint64_t seq) const { return store::wal_segment_path(ns.paths, seq); }
  store::ObjectPath body(std::uint64_t v) const { return store::manifest_body_path(ns.paths, v); }
  store::ObjectPath pointer(std::uint64_t v) const { return store::manifest_pointer_path(ns.paths, v); }
  // The record at LSN 90 makes these bytes differ from anything the session would write, so the
  // commit cannot take the segment for its own.
  void put_foreign_segment(std::uint64_t seq) const {
    ASSERT_TRUE(ns.store->put(wal(seq), *encode_wal_segment(testing::records_for_lsns(90, 90))).has_value());
  }
};

// One row of the failure table. The error check is consulted only when no outcome is given. The
// expected next_wal_seq and the present and absent objects describe the state after the first
// commit attempt, before the repeat.
struct CommitCase {
  const char* name;
  std::function<void(CommitFixture&)> setup;
  std::optional<CommitOutcome> outcome;   // none: the commit fails
  std::function<bool(const core::StorageError&)> error_is;
  std::uint64_t next_wal_seq;
  std::vector<std::function<store::ObjectPath(const CommitFixture&)>> present;
  std::vector<std::function<store::ObjectPath(const CommitFixture&)>> absent;
};

template <class V>
std::function<bool(const core::StorageError&)> is() {
  return [](const core::StorageError& e) { return e.is<V>(); };
}
// This helper and the two below return functions instead of paths because the table is built
// before any fixture exists; each run resolves them against its own namespace.
auto wal(std::uint64_t s) {
  return [s](const CommitFixture& f) { return f.wal(s); };
}
auto body(std::uint64_t v) {
  return [v](const CommitFixture& f) { return f.body(v); };
}
auto pointer(std::uint64_t v) {
  return [v](const CommitFixture& f) { return f.pointer(v); };
}

TEST(CommitBatch, FailureTable) {
  const auto store_error = is<core::StorageError::ObjectStore>();
  // Segment 2, last LSN 6, three records, manifest version 8: the result whenever the first
  // segment name can be used.
  const CommitOutcome at_2{2, 6, 3, 8};
  // The rows also pin the order of writes. On the first attempt a failed segment put still leaves
  // body 8, and a failed body put still leaves segment 2, so neither waits for the other to
  // succeed. The pointer follows only when both are there, and a failed commit leaves next_wal_seq
  // at 2.
  const std::vector<CommitCase> cases = {
      {"success", [](CommitFixture&) {}, at_2, {}, 3, {wal(2), body(8), pointer(8)}, {}},
      {"segment name taken by another writer: retry past the highest listed",
       [](CommitFixture& f) {
         // Segment 2 is the name the session wants, and 5 is the highest listed, so the retry
         // takes 5 + 1 = 6 and the next number becomes 7.
         f.put_foreign_segment(2);
         f.put_foreign_segment(5);
       },
       CommitOutcome{6, 6, 3, 8}, {}, 7, {wal(6), body(8), pointer(8)}, {}},
      {"segment name holds our own bytes: counts as written",
       [](CommitFixture& f) {
         // Encoding the same staged records gives the same bytes, so the name conflict on segment
         // 2 resolves in the session's favour and no segment 3 is written.
         auto ours = encode_batch(f.session->staged().wal_records());
         ASSERT_TRUE(f.ns.store->put(f.wal(2), ours->segment).has_value());
       },
       at_2, {}, 3, {pointer(8)}, {wal(3)}},
      {"segment name taken but not listed: retry at the next number",
       [](CommitFixture& f) {
         // The put is refused and the listing shows nothing, so there is no highest number to go
         // by; the retry uses 2 + 1 = 3. Segment 2 stays absent because the refusal was only
         // injected.
         f.store->fail(Op::Put, f.wal(2), testing::already_exists_failure());
         f.store->hide_listing(store::wal_prefix(f.ns.paths));
       },
       CommitOutcome{3, 6, 3, 8}, {}, 4, {wal(3), pointer(8)}, {wal(2)}},
      {"segment put fails otherwise",
       [](CommitFixture& f) { f.store->fail(Op::Put, f.wal(2), testing::generic_failure()); }, std::nullopt,
       store_error, 2, {body(8)}, {wal(2), pointer(8)}},
      {"body put fails",
       [](CommitFixture& f) { f.store->fail(Op::Put, f.body(8), testing::generic_failure()); }, std::nullopt,
       store_error, 2, {wal(2)}, {body(8), pointer(8)}},
      {"body lost to a writer of a higher epoch",
       [](CommitFixture& f) {
         // Version 8 already exists under epoch 5, so losing the body's name here means being
         // fenced, which is a final error and not a reason to retry.
         f.build.body(f.build.manifest(8, 5));
         f.build.install(f.build.manifest(8, 5));
       },
       std::nullopt, is<core::StorageError::Fenced>(), 2, {wal(2)}, {}},
      {"pointer put fails",
       [](CommitFixture& f) { f.store->fail(Op::Put, f.pointer(8), testing::generic_failure()); }, std::nullopt,
       store_error, 2, {wal(2), body(8)}, {pointer(8)}},
      {"pointer stored but its reply lost", [](CommitFixture& f) {
         // The pointer is stored although the put reports that it already exists. The commit has
         // to recognise it as its own and succeed.
         f.store->fail_after_put(f.pointer(8), testing::already_exists_failure());
       },
       at_2, {}, 3, {pointer(8)}, {}},
      // Version 8 is installed once its pointer exists; the hint is only a hint.
      {"current.json put fails after the pointer", [](CommitFixture& f) {
         f.store->fail(Op::Put, store::manifest_current_path(f.ns.paths), testing::generic_failure());
       },
       at_2, {}, 3, {wal(2), body(8), pointer(8)}, {}},
      {"listing for the retry fails",
       [](CommitFixture& f) {
         // The foreign segment forces the retry, which needs a listing to pick its number. When
         // that fails, neither a body nor a pointer for version 8 may remain.
         f.put_foreign_segment(2);
         f.store->fail(Op::List, store::wal_prefix(f.ns.paths), testing::generic_failure());
       },
       std::nullopt, store_error, 2, {}, {body(8), pointer(8)}},
      {"retry body put fails",
       [](CommitFixture& f) {
         // The body fault is set twice because both attempts put body 8. Segment 3 is expected
         // absent: unlike the first attempt, the retry does not write its segment once its body
         // has failed.
         f.put_foreign_segment(2);
         f.store->fail(Op::Put, f.body(8), testing::generic_failure());
         f.store->fail(Op::Put, f.body(8), testing::generic_failure());
       },
       std::nullopt, store_error, 2, {}, {wal(3), pointer(8)}},
      {"retry segment put fails",
       [](CommitFixture& f) {
         // The listing shows 2 as the highest, so the fault goes on segment 3, the retry's name.
         // The retry's body is already stored by then.
         f.put_foreign_segment(2);
         f.store->fail(Op::Put, f.wal(3), testing::generic_failure());
       },
       std::nullopt, store_error, 2, {body(8)}, {wal(3), pointer(8)}},
      {"retry segment name taken as well",
       [](CommitFixture& f) {
         // A second lost name is not retried again: the commit gives up with Precondition instead
         // of moving on to segment 4.
         f.put_foreign_segment(2);
         f.store->fail(Op::Put, f.wal(3), testing::already_exists_failure());
       },
       std::nullopt, is<core::StorageError::Precondition>(), 2, {body(8)}, {pointer(8)}},
      {"retry pointer put fails",
       [](CommitFixture& f) {
         // Segment 3 and body 8 are both stored, but without the pointer the version does not
         // count as installed, so the session stays at version 7.
         f.put_foreign_segment(2);
         f.store->fail(Op::Put, f.pointer(8), testing::generic_failure());
       },
       std::nullopt, store_error, 2, {wal(3), body(8)}, {pointer(8)}},
  };
  // Each case twice: the segment encoded at the commit, and written while the batch was staged.
  for (const bool streamed : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (streamed ? " (streamed)" : ""));
    CommitFixture f;
    // Streaming is switched on before the setup runs, so the faults and foreign objects arrive
    // after the staged batch has been given to it.
    if (streamed) f.session->stream_staged_wal(1);
    c.setup(f);
    auto r = f.session->commit_batch();
    if (c.outcome) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->value(), *c.outcome);
      EXPECT_EQ(f.session->staged().size(), 0u);
      // Three entries replayed from segment 1 plus the three just committed.
      EXPECT_EQ(f.session->memtable().entry_count(), 3u + 3u);
      EXPECT_EQ(f.session->current().pointer.version_, c.outcome->manifest_version);
      EXPECT_EQ(f.session->current().manifest.wal_segments_.back().seq_, c.outcome->wal_seq);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(c.error_is(r.error())) << r.error().display();
      // A failure must leave the session as it was: the batch still staged, only the replayed
      // entries in the memtable, and version 7, which the open installed, still current.
      EXPECT_EQ(f.session->staged().size(), 3u);
      EXPECT_EQ(f.session->memtable().entry_count(), 3u);
      EXPECT_EQ(f.session->current().pointer.version_, 7u);
    }
    // Every failed attempt leaves the session unsettled, since its version may or may not have
    // reached the store; the next commit has to find out.
    EXPECT_EQ(f.session->unsettled(), !c.outcome);
    EXPECT_EQ(f.session->next_wal_seq(), c.next_wal_seq);
    // Faults that were not used up, and a hidden listing, would otherwise disturb the checks below
    // and the second commit.
    f.store->clear_faults();
    for (const auto& key : c.present) EXPECT_TRUE(testing::exists(f.ns, key(f))) << key(f).text();
    for (const auto& key : c.absent) EXPECT_FALSE(testing::exists(f.ns, key(f))) << key(f).text();
    if (c.outcome) continue;

    // Once the fault is gone the same commit goes through, whatever the failure left behind
    // (unless another writer fenced the session), and installs the batch exactly once.
    auto again = f.session->commit_batch();
    // Being fenced is permanent: removing the faults does not help, and a repeat gives the same
    // error.
    if (r.error().is<core::StorageError::Fenced>()) {
      ASSERT_FALSE(again.has_value());
      EXPECT_TRUE(again.error().is<core::StorageError::Fenced>()) << again.error().display();
      continue;
    }
    ASSERT_TRUE(again.has_value()) << again.error().display();
    ASSERT_TRUE(again->has_value());
    // Still LSN 6 and version 8, so the repeat finishes the same version. The segment number is
    // not checked because it depends on what the failed attempt left behind.
    EXPECT_EQ((*again)->last_lsn, 6u);
    EXPECT_EQ((*again)->manifest_version, 8u);
    EXPECT_EQ(f.session->staged().size(), 0u);
    EXPECT_EQ(f.session->memtable().entry_count(), 6u);
    EXPECT_FALSE(f.session->unsettled());
    // One more commit proves that the session can carry on. The reopened session must then replay
    // 3 + 3 + 1 = 7 entries from the same number of segments and continue at LSN 8; a batch
    // installed twice would upset these counts.
    testing::stage_nodes(*f.session, 1, 30);
    ASSERT_TRUE(f.session->commit_batch().has_value());
    EXPECT_EQ(f.session->current().pointer.version_, 9u);
    const std::uint64_t segments = f.session->current().manifest.wal_segments_.size();
    f.session.reset();
    WriterSession reopened = f.open();
    EXPECT_EQ(reopened.memtable().entry_count(), 7u);
    EXPECT_EQ(reopened.current().manifest.wal_segments_.size(), segments);
    EXPECT_EQ(reopened.next_lsn(), 8u);
  }
}

TEST(CommitBatch, EmptyBatchAndAFailedRetry) {
  CommitFixture f;
  WriterSession& s = *f.session;
  ASSERT_TRUE(s.commit_batch().has_value());
  // Counting puts shows that an empty batch writes nothing at all; it succeeds with an empty
  // optional instead of an outcome.
  const std::size_t puts = f.store->puts();
  auto empty = s.commit_batch();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(f.store->puts(), puts);

  // The first attempt loses its segment name, the retry its pointer: the batch stays staged, and
  // the next commit installs the retry's version, which holds it.
  testing::stage_nodes(s, 1, 20);
  // The first commit used segment 2 and version 8, so this one wants segment 3 and pointer 9. The
  // retry moves to segment 4.
  f.put_foreign_segment(3);
  f.store->fail(Op::Put, f.pointer(9), testing::generic_failure());
  ASSERT_FALSE(s.commit_batch().has_value());
  EXPECT_TRUE(s.unsettled());
  EXPECT_EQ(s.staged().size(), 1u);
  auto again = s.commit_batch();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  ASSERT_TRUE(again->has_value());
  // Segment 4, LSN 7, one record, version 9: the numbers of the retry whose pointer failed, not
  // those of a fresh attempt.
  EXPECT_EQ(**again, (CommitOutcome{4, 7, 1, 9}));
  EXPECT_EQ(s.staged().size(), 0u);
  EXPECT_EQ(s.memtable().entry_count(), 7u);
  EXPECT_EQ(s.next_wal_seq(), 5u);
}

// A commit whose version was installed although it reported failure, after which the caller
// dropped the batch (as a failed write query does) and staged another: the session takes the
// installed version as its own, the dropped writes included, rather than losing a race to itself.
TEST(CommitBatch, AVersionInstalledByACommitThatReportedFailureIsTheSessionsOwn) {
  // Both faults store the object and then report an error, so the session cannot tell from the
  // reply that the write took effect.
  struct Case {
    const char* name;
    std::function<void(CommitFixture&)> fault;
  };
  const std::vector<Case> cases = {
      {"pointer stored, its put reported failed",
       [](CommitFixture& f) { f.store->fail_after_put(f.pointer(8), testing::generic_failure("disk full")); }},
      {"body stored, its put reported failed",
       [](CommitFixture& f) { f.store->fail_after_put(f.body(8), testing::generic_failure("disk full")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitFixture f;
    WriterSession& s = *f.session;
    c.fault(f);
    ASSERT_FALSE(s.commit_batch().has_value());
    // Discarding empties the batch but cannot take back version 8, whose body is already in the
    // store with LSNs 4 to 6.
    s.discard_staged();
    testing::stage_nodes(s, 2, 40);
    auto committed = s.commit_batch();
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
    // The new batch gets LSNs 7 and 8, segment 3 and version 9, on top of version 8 and its
    // segment 2. Reusing version 8 or the dropped LSNs would clash with what is stored.
    EXPECT_EQ(**committed, (CommitOutcome{3, 8, 2, 9}));
    // Replayed, dropped but installed, and newly staged entries. The reopen below must reach the
    // same total from the store alone.
    EXPECT_EQ(s.memtable().entry_count(), 3u + 3u + 2u);
    f.session.reset();
    EXPECT_EQ(f.open().memtable().entry_count(), 8u);
  }
}

// Each commit's body is encoded from the last version's, not whole; what is stored must still be
// exactly the whole encoding of the installed version: through new labels, a retry under another
// segment number, and a version installed by something other than a commit.
TEST(CommitBatch, StoredBodiesAreTheWholeEncodingOfTheirVersion) {
  CommitFixture f;
  WriterSession& s = *f.session;
  // Compares the stored bytes of the current version with a full encoding of the manifest in
  // memory, so a stale or misplaced fragment in the body shows up even if it would still parse.
  const auto check_stored_body = [&](const char* step) {
    SCOPED_TRACE(step);
    auto stored = f.ns.store->get(f.body(s.current().pointer.version_));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->bytes.view(), s.current().manifest.to_json()->view());
  };
  ASSERT_TRUE(s.commit_batch().has_value());
  check_stored_body("first commit");
  ASSERT_TRUE(s.stage_node_upsert(testing::id_first(40), "City", {}).has_value());
  ASSERT_TRUE(s.commit_batch().has_value());
  check_stored_body("a new label");
  // Segments 2 and 3 are taken by the commits above, so 4 is the next name; the retry must put its
  // own number into the body.
  f.put_foreign_segment(4);
  testing::stage_nodes(s, 1, 41);
  ASSERT_TRUE(s.commit_batch().has_value());
  check_stored_body("retry past a taken segment");
  // Stands in for a flush: a version with no segments is installed outside commit_batch() and
  // handed to the session. The next body must build on this version and not on the last one a
  // commit encoded.
  core::Manifest next = s.current().manifest.next_version(s.writer().writer_id);
  next.wal_segments_.clear();
  auto flushed = commit_manifest_update(f.ns, s.writer(), s.current(), next);
  ASSERT_TRUE(flushed.has_value());
  s.install_flushed(std::move(*flushed));
  testing::stage_nodes(s, 1, 42);
  ASSERT_TRUE(s.commit_batch().has_value());
  check_stored_body("after a version without segments");
  // Only the new commit's segment; more would mean that the cleared list had come back.
  EXPECT_EQ(s.current().manifest.wal_segments_.size(), 1u);
}

TEST(CommitBatch, AFailedAttemptCanBeRepeated) {
  CommitFixture f;
  f.store->fail(Op::Put, f.body(8), testing::generic_failure());
  ASSERT_FALSE(f.session->commit_batch().has_value());
  // The segment of the first attempt is already there with the same bytes.
  auto r = f.session->commit_batch();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The same outcome as an undisturbed commit: the failed attempt used up neither segment number 2
  // nor version 8.
  EXPECT_EQ(r->value(), (CommitOutcome{2, 6, 3, 8}));
}

TEST(CommitBatch, MemtableSnapshotEverySoManyCommits) {
  // Declared before the fixture, so the variable is set before the session opens and restored only
  // after the session is gone.
  testing::ScopedEnv every(kSnapshotEveryVariable, "3");
  CommitFixture f;
  WriterSession& s = *f.session;
  const store::ObjectPath snap = store::memtable_snapshot_path(f.ns.paths);
  // A missing or unreadable snapshot counts as 0, which cannot match the LSN of any commit here.
  auto covered = [&]() -> std::uint64_t {
    auto read = read_memtable_snapshot(f.ns);
    return read && *read ? (*read)->covered_lsn : 0;
  };
  ASSERT_TRUE(s.commit_batch().has_value());  // the fixture's batch: commit 1
  for (int commit = 2; commit <= 9; ++commit) {
    // With an interval of 3, commit 3 writes a snapshot and commit 6 is due but fails. The commit
    // itself succeeds and the count stays at 3, so commit 7 tries again and resets it; commits 8
    // and 9 then bring it to 2.
    if (commit == 6) f.store->fail(Op::Put, snap, testing::generic_failure());
    testing::stage_nodes(s, 1);
    auto r = s.commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const std::uint64_t lsn = r->value().last_lsn;
    if (commit == 3 || commit == 7) {
      EXPECT_EQ(covered(), lsn) << commit;
    }
    if (commit == 6) {
      EXPECT_EQ(s.commits_since_snapshot(), 3u);
    }
    if (commit == 9) {
      EXPECT_EQ(s.commits_since_snapshot(), 2u);
    }
  }
}

// The hint write fails on two commits in a row: both succeed, the second on top of the first,
// and a later open finds both whether the hint is gone or names an older version.
TEST(CommitBatch, AFailedHintWriteDoesNotFailTheCommit) {
  for (const bool hint_removed : {true, false}) {
    SCOPED_TRACE(hint_removed ? "hint removed" : "hint stale");
    testing::SessionFixture f;
    const store::ObjectPath hint_path = store::manifest_current_path(f.ns.paths);
    WriterSession s = f.open();
    // Kept to prove below that neither commit changed the hint, which still holds what the open
    // left there.
    const base::Bytes stale_hint = testing::read_object(f.ns, hint_path);
    const std::uint64_t base_version = s.current().pointer.version_;
    // The count of 2 covers one hint write for each of the two commits.
    f.store->fail(Op::Put, hint_path, testing::generic_failure(), 2);
    testing::stage_nodes(s, 2, 10);
    auto first = s.commit_batch();
    ASSERT_TRUE(first.has_value()) << first.error().display();
    testing::stage_nodes(s, 1, 20);
    auto second = s.commit_batch();
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(first->value().manifest_version, base_version + 1);
    EXPECT_EQ(second->value().manifest_version, base_version + 2);
    EXPECT_EQ(s.current().pointer.version_, base_version + 2);
    EXPECT_EQ(testing::read_object(f.ns, hint_path).view(), stale_hint.view());

    if (hint_removed) {
      ASSERT_TRUE(f.ns.store->delete_object(hint_path).has_value());
    }
    // Resolution has to reach base_version + 2 without help from the hint: either there is none,
    // or it lies two versions behind.
    auto resolved = load_current_manifest(f.ns);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
    EXPECT_EQ(resolved->pointer.version_, base_version + 2);
    std::vector<std::uint64_t> segments;
    for (const auto& segment : resolved->manifest.wal_segments_) segments.push_back(segment.seq_);
    // Both segments in commit order show that the second version was built on the first and did
    // not replace it.
    EXPECT_EQ(segments, (std::vector<std::uint64_t>{first->value().wal_seq, second->value().wal_seq}));
    WriterSession reopened = f.open();
    EXPECT_EQ(reopened.memtable().entry_count(), 3u);
    // Opening installs a version of its own, hence one more than the two commits made.
    EXPECT_EQ(reopened.current().pointer.version_, base_version + 3);
  }
}

}  // namespace
}  // namespace korvel::storage
