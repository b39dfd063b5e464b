// Commit of a staged batch: log, then manifest. The batch becomes one WAL segment object and the
// next manifest version lists it; only once that version is installed does the batch reach the
// memtable.
#include <future>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/storage/manifest_cas.h"
#include "korvel/storage/manifest_objects.h"
#include "korvel/storage/memtable_snapshot.h"
#include "korvel/storage/number_text.h"
#include "korvel/storage/wal_append.h"
#include "korvel/storage/wal_store.h"
#include "korvel/storage/writer_session.h"

namespace korvel::storage {
namespace {

constexpr const char* kPoisonedMessage =
    "writer session poisoned by a prior terminal commit failure; drop and reopen";

core::Manifest manifest_for(const WriterSession& s, const EncodedBatch& batch, std::uint64_t seq) {
  return prepare_wal_append(s.current().manifest, s.writer().writer_id, s.labels(), batch, seq,
                            store::wal_segment_path(s.context().paths, seq).text());
}

// Where bulk loads update the memtable beside their staging: always the same thread, so the
// memtable's nodes come from and go back to one malloc arena.
base::ThreadPool& memtable_update_pool() {
  // Never destroyed: its worker must not be joined while static destructors run at exit.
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
  if (poisoned_) return std::unexpected(core::StorageError::precondition(kPoisonedMessage));
  if (batch_.empty()) return std::nullopt;

  const std::uint64_t seq = next_wal_seq_;
  // The segment is either in its object already, written while the batch was staged, or encoded
  // here; the bytes are the same.
  std::unique_ptr<WalSegmentStream> streamed = WalStreamFeed::finish(wal_stream_, *io_pool_, batch_, seq);
  EncodedBatch batch;
  if (streamed) {
    batch = streamed->describe(batch_.wal_records());
  } else {
    KORVEL_ASSIGN_OR_RETURN(batch, encode_batch(batch_.wal_records()));
  }
  const std::uint64_t last_lsn = batch.last_lsn;
  core::Manifest next = manifest_for(*this, batch, seq);

  // First attempt. The segment and the body are written at the same time, and beside them the
  // pointer and the current.json copy are prepared (on a local disk: written and synced under
  // temporary names), so that once both succeed installing the version is one more rename and
  // sync. Nothing is visible under the pointer's name before the segment and the body are stored.
  const core::ManifestPointer pointer = pointer_for(ns_, next);
  auto segment_put = io_pool_->submit([&] {
    return streamed ? publish_wal_segment(ns_, *streamed, batch_.wal_records(), seq)
                    : put_wal_segment(ns_, batch.segment, seq);
  });
  auto pointer_stage = io_pool_->submit([&] { return stage_pointer(ns_, pointer); });
  auto hint_stage = io_pool_->submit([&] { return stage_current_hint(ns_, pointer); });
  auto body = create_commit_body(next);
  io_pool_->wait(segment_put);
  io_pool_->wait(pointer_stage);
  io_pool_->wait(hint_stage);
  core::StorageResult<void> segment = segment_put.get();
  StagedInstall staged{pointer_stage.get(), hint_stage.get()};
  if (streamed && bulk_staging_) wal_chunk_spare_ = streamed->take_chunk();
  streamed.reset();  // an unpublished segment's temporary file goes with it

  if (segment) {
    if (!body) return std::unexpected(std::move(body.error()));
    KORVEL_ASSIGN_OR_RETURN(CurrentManifest installed, commit_manifest(ns_, writer_, current_, std::move(next),
                                                                       std::move(*body), std::move(staged)));
    return apply_committed(seq, last_lsn, std::move(installed));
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

  // The one retry, step by step. Failing here leaves the session unusable: its view of the
  // namespace can no longer be trusted.
  next_wal_seq_ = retry_seq;
  if (batch.segment.empty()) {
    KORVEL_ASSIGN_OR_RETURN(EncodedBatch encoded, encode_batch(batch_.wal_records()));
    batch.segment = std::move(encoded.segment);
  }
  auto retry = [&]() -> core::StorageResult<CurrentManifest> {
    core::Manifest retry_next = manifest_for(*this, batch, retry_seq);
    KORVEL_ASSIGN_OR_RETURN(core::ManifestPointer pointer, create_commit_body(retry_next));
    KORVEL_TRY(put_wal_segment(ns_, batch.segment, retry_seq));
    return commit_manifest(ns_, writer_, current_, std::move(retry_next), std::move(pointer));
  }();
  if (!retry) {
    next_wal_seq_ = seq;
    poisoned_ = true;
    return std::unexpected(std::move(retry.error()));
  }
  return apply_committed(retry_seq, last_lsn, std::move(*retry));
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
  settle_memtable();
  // The published view shares every node of the memtable. Dropping it first lets the batch update
  // those nodes in place rather than copy each one it touches and keep both copies alive; nothing
  // can take a snapshot before the view is published again below.
  published_ = MemMap{};
  if (bulk_staging_ && snapshot_every_ == 0) {
    // A bulk load goes on staging its next rows meanwhile; the memtable and the view are read
    // only after settle_memtable, which the load's end and every reader call.
    memtable_update_ = memtable_update_pool().submit([this, ops = batch_.release()]() mutable {
      memtable_.apply(std::move(ops), &key_order_scratch_);
      published_ = memtable_.view();
    });
  } else {
    memtable_.apply(batch_.release(), bulk_staging_ ? &key_order_scratch_ : nullptr);
  }
  staged_overlay_ = MemMap{};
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
  return CommitOutcome{wal_seq, last_lsn, entry_count, current_.pointer.version_};
}

void WriterSession::set_current(CurrentManifest current) {
  current_ = std::move(current);
  body_pieces_.reset();
  manifest_view_ = std::make_shared<const core::Manifest>(current_.manifest);
}

}  // namespace korvel::storage
