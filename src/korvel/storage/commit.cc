// Commit of a staged batch: log, then manifest. The batch becomes one WAL segment object and the
// next manifest version lists it; only once that version is installed does the batch reach the
// memtable.
#include <future>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/core/storage_allocation.h"
#include "korvel/storage/manifest_cas.h"
#include "korvel/storage/manifest_objects.h"
#include "korvel/storage/memtable_snapshot.h"
#include "korvel/storage/namespace_gc.h"
#include "korvel/storage/number_text.h"
#include "korvel/storage/wal_append.h"
#include "korvel/storage/wal_store.h"
#include "korvel/storage/writer_session.h"

namespace korvel::storage {
namespace {

core::Manifest manifest_for(const WriterSession& s, const core::Interner& labels, const EncodedBatch& batch,
                            std::uint64_t seq) {
  return prepare_wal_append(s.current().manifest, s.writer().writer_id, labels, batch, seq,
                            store::wal_segment_path(s.context().paths, seq).text());
}

// Where bulk loads update the memtable beside their staging: always the same thread, so the
// memtable's nodes come from and go back to one malloc arena.
base::ThreadPool& memtable_update_pool() {
  // Never destroyed: its worker must not be joined while static destructors run at exit.
  static base::ThreadPool* const pool = new base::ThreadPool(1);
  return *pool;
}

// Where bulk loads write their commits beside their staging: one commit at a time, in order.
base::ThreadPool& background_commit_pool() {
  // Never destroyed, as above.
  static base::ThreadPool* const pool = new base::ThreadPool(1);
  return *pool;
}

}  // namespace

void WriterSession::settle_memtable() const {
  if (!memtable_update_) return;
  memtable_update_pool().wait(*memtable_update_);
  memtable_update_->get();
  memtable_update_.reset();
}

core::StorageResult<std::optional<CommitOutcome>> WriterSession::commit_batch() {
  KORVEL_TRY(settle_background_commit());
  KORVEL_ASSIGN_OR_RETURN(std::optional<CommitOutcome> installed_before, settle_with_store());
  if (installed_before) return installed_before;
  if (batch_.empty()) return std::nullopt;
  auto committed = core::guard_storage_allocation("a commit", [&]() -> core::StorageResult<std::optional<CommitOutcome>> {
    KORVEL_ASSIGN_OR_RETURN(WrittenCommit written, write_commit(batch_, std::move(wal_stream_), next_wal_seq_, labels_,
                                                                bulk_staging_ ? &wal_chunk_spare_ : nullptr));
    return apply_committed(written.wal_seq, written.last_lsn, std::move(written.installed));
  });
  // The commit's version may be installed although it failed: the session learns which before it
  // writes again.
  if (!committed) unsettled_ = true;
  return committed;
}

core::StorageResult<void> WriterSession::commit_batch_in_background() {
  KORVEL_TRY(settle_background_commit());
  // An unsettled session settles first, which the commit's own thread cannot do beside staging.
  if (!commits_beside_staging() || unsettled_) {
    KORVEL_TRY(commit_batch());
    return {};
  }
  if (batch_.empty()) return {};
  auto commit = std::make_unique<BackgroundCommit>();
  commit->stream = std::move(wal_stream_);
  commit->labels = labels_;
  commit->seq = next_wal_seq_;
  commit->next_lsn = lsn_.next();
  commit->batch = std::exchange(batch_, std::move(spare_batch_));
  spare_batch_ = StagedBatch{};
  batch_.succeed(commit->batch);
  batch_.share_record_memory_with(commit->batch);
  // The next segment is streamed under the number that follows; should the commit take another,
  // the stream no longer matches and the next commit writes its segment the usual way.
  next_wal_seq_ = saturating_add(commit->seq, 1);
  // The overlay's memory goes now; the batch's new generation has staged_overlay start afresh.
  staged_overlay_ = MemMap{};
  commit->done = background_commit_pool().submit([this, c = commit.get()] {
    // A refused allocation fails the commit as a failed write does; settling then finds out from
    // the store whether its version was installed.
    auto done = core::guard_storage_allocation("a commit", [&]() -> core::StorageResult<void> {
      KORVEL_ASSIGN_OR_RETURN(WrittenCommit written,
                              write_commit(c->batch, std::move(c->stream), c->seq, c->labels, &c->chunk));
      apply_to_memtable(c->batch, true);
      c->written = std::move(written);
      return {};
    });
    if (!done) c->error = std::move(done.error());
  });
  background_commit_ = std::move(commit);
  return {};
}

core::StorageResult<void> WriterSession::settle_background_commit() {
  if (!background_commit_) return {};
  background_commit_pool().wait(background_commit_->done);
  std::unique_ptr<BackgroundCommit> commit = std::move(background_commit_);
  if (bulk_staging_ && wal_chunk_spare_.capacity() == 0) wal_chunk_spare_ = std::move(commit->chunk);
  if (commit->written) {
    adopt_committed(commit->written->wal_seq, commit->written->last_lsn, std::move(commit->written->installed));
    if (bulk_staging_) spare_batch_ = std::move(commit->batch);
    return {};
  }
  // Back to the moment of the hand-over, as a commit_batch failing there would have left it.
  wal_stream_.reset();
  commit->batch.succeed(batch_);
  batch_ = std::move(commit->batch);
  lsn_ = LsnCounter(commit->next_lsn);
  next_wal_seq_ = commit->seq;
  staged_overlay_ = MemMap{};  // as above
  unique_index_->clear();
  unsettled_ = true;
  return std::unexpected(std::move(*commit->error));
}

core::StorageResult<WriterSession::WrittenCommit> WriterSession::write_commit(const StagedBatch& staged,
                                                                             std::unique_ptr<WalStreamFeed> stream,
                                                                             std::uint64_t seq,
                                                                             const core::Interner& labels,
                                                                             std::vector<std::uint8_t>* chunk) {
  // The segment is either in its object already, written while the batch was staged, or encoded
  // here; the bytes are the same.
  std::unique_ptr<WalSegmentStream> streamed = WalStreamFeed::finish(stream, *io_pool_, staged, seq);
  EncodedBatch batch;
  if (streamed) {
    batch = streamed->describe(staged.wal_records());
  } else {
    KORVEL_ASSIGN_OR_RETURN(batch, encode_batch(staged.wal_records()));
  }
  const std::uint64_t last_lsn = batch.last_lsn;
  core::Manifest next = manifest_for(*this, labels, batch, seq);

  // First attempt. The segment and the body are written at the same time, and beside them the
  // pointer and the current.json copy are prepared (on a local disk: written and synced under
  // temporary names), so that once both succeed installing the version is one more rename and
  // sync. Nothing is visible under the pointer's name before the segment and the body are stored.
  const core::ManifestPointer pointer = pointer_for(ns_, next);
  auto segment_put = io_pool_->submit([&] {
    return streamed ? publish_wal_segment(ns_, *streamed, staged.wal_records(), seq)
                    : put_wal_segment(ns_, batch.segment, seq);
  });
  auto pointer_stage = io_pool_->submit([&] { return stage_pointer(ns_, pointer); });
  auto hint_stage = io_pool_->submit([&] { return stage_current_hint(ns_, pointer); });
  auto body = create_commit_body(next);
  io_pool_->wait(segment_put);
  io_pool_->wait(pointer_stage);
  io_pool_->wait(hint_stage);
  core::StorageResult<void> segment = segment_put.get();
  StagedInstall staged_install{pointer_stage.get(), hint_stage.get()};
  if (streamed && chunk) *chunk = streamed->take_chunk();
  streamed.reset();  // an unpublished segment's temporary file goes with it

  if (segment) {
    if (!body) return std::unexpected(std::move(body.error()));
    KORVEL_ASSIGN_OR_RETURN(CurrentManifest installed, commit_manifest(ns_, writer_, current_, std::move(next),
                                                                       std::move(*body), std::move(staged_install)));
    return WrittenCommit{seq, last_lsn, std::move(installed)};
  }
  if (!segment.error().is<core::StorageError::Precondition>()) return std::unexpected(std::move(segment.error()));

  // The sequence number is taken by someone else's segment. The body just written names it, and
  // would block the retry's body at the same version, so it goes first; no pointer names it.
  if (body) {
    auto deleted = ns_.store->delete_object(store::manifest_body_path(ns_.paths, next.version_));
    if (!deleted && !deleted.error().is_not_found()) return std::unexpected(object_store_error(deleted.error()));
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<ListedWalSegment> listed, list_wal_segments(ns_));
  const std::uint64_t retry_seq = saturating_add(listed.empty() ? seq : listed.back().seq, 1);

  // The one retry, step by step. Failing here leaves the session unsettled, as any failure does.
  if (batch.segment.empty()) {
    KORVEL_ASSIGN_OR_RETURN(EncodedBatch encoded, encode_batch(staged.wal_records()));
    batch.segment = std::move(encoded.segment);
  }
  core::Manifest retry_next = manifest_for(*this, labels, batch, retry_seq);
  KORVEL_ASSIGN_OR_RETURN(core::ManifestPointer retry_pointer, create_commit_body(retry_next));
  KORVEL_TRY(put_wal_segment(ns_, batch.segment, retry_seq));
  KORVEL_ASSIGN_OR_RETURN(CurrentManifest retried, commit_manifest(ns_, writer_, current_, std::move(retry_next),
                                                                   std::move(retry_pointer)));
  return WrittenCommit{retry_seq, last_lsn, std::move(retried)};
}

core::StorageResult<core::ManifestPointer> WriterSession::create_commit_body(const core::Manifest& next) {
  // A commit's version differs from the current one only in its header, its label dictionary and
  // its last segment, so the body is encoded from the current version's pieces rather than whole.
  // Whatever the pieces cannot encode goes the plain way, which reports it.
  if (!body_pieces_) {
    auto pieces = core::ManifestBodyPieces::of(current_.manifest);
    if (!pieces) return cas_manifest(ns_, writer_, current_, next);
    body_pieces_ = std::move(*pieces);
  }
  auto bytes = body_pieces_->body(next);
  if (!bytes) return cas_manifest(ns_, writer_, current_, next);
  return cas_manifest(ns_, writer_, current_, next, std::move(*bytes));
}

CommitOutcome WriterSession::apply_committed(std::uint64_t wal_seq, std::uint64_t last_lsn,
                                             CurrentManifest installed) {
  const std::uint64_t entry_count = batch_.size();
  apply_to_memtable(batch_, commits_beside_staging());
  staged_overlay_ = MemMap{};
  adopt_committed(wal_seq, last_lsn, std::move(installed));
  return CommitOutcome{wal_seq, last_lsn, entry_count, current_.pointer.version_};
}

void WriterSession::apply_to_memtable(StagedBatch& batch, bool beside) {
  settle_memtable();
  // The published view shares every node of the memtable. Dropping it first lets the batch update
  // those nodes in place rather than copy each one it touches and keep both copies alive; nothing
  // can take a snapshot before the view is published again.
  published_ = MemMap{};
  if (beside) {
    // A bulk load goes on staging its next rows meanwhile; the memtable and the view are read
    // only after settle_memtable, which the load's end and every reader call.
    memtable_update_ = memtable_update_pool().submit([this, ops = batch.release()]() mutable {
      memtable_.apply(std::move(ops), &key_order_scratch_);
      published_ = memtable_.view();
      keep_spent_ops();
    });
  } else {
    memtable_.apply(batch.release(), bulk_staging_ ? &key_order_scratch_ : nullptr);
    keep_spent_ops();
  }
}

void WriterSession::keep_spent_ops() {
  std::vector<StagedMemOp> spent = std::exchange(key_order_scratch_.spent_ops, {});
  if (spent.capacity() == 0) return;
  const std::lock_guard lock(spent_ops_->mutex);
  if (spent_ops_->wanted) std::swap(spent_ops_->ops, spent);
}

std::vector<StagedMemOp> WriterSession::take_spent_ops() {
  const std::lock_guard lock(spent_ops_->mutex);
  return std::exchange(spent_ops_->ops, {});
}

void WriterSession::adopt_committed(std::uint64_t wal_seq, std::uint64_t last_lsn, CurrentManifest installed) {
  next_wal_seq_ = saturating_add(wal_seq, 1);
  std::optional<core::ManifestBodyPieces> pieces = std::move(body_pieces_);
  set_current(std::move(installed));
  if (pieces) {
    pieces->extend_segments(current_.manifest);
    body_pieces_ = std::move(pieces);
  }
  if (!memtable_update_) published_ = memtable_.view();
  if (read_handles_.clear_table_memo) read_handles_.clear_table_memo();
  commits_since_snapshot_ = saturating_add(commits_since_snapshot_, 1);
  if (snapshot_every_ != 0 && commits_since_snapshot_ >= snapshot_every_) {
    // A snapshot is only a shortcut for recovery: when it fails the next commit tries again.
    if (write_memtable_snapshot(ns_, memtable_, last_lsn)) commits_since_snapshot_ = 0;
  }
}

void WriterSession::set_current(CurrentManifest current) {
  current_ = std::move(current);
  body_pieces_.reset();
  manifest_view_ = std::make_shared<const core::Manifest>(current_.manifest);
  gc_memo_->remember(ns_, current_.pointer.version_, current_.manifest);
}

}  // namespace korvel::storage
