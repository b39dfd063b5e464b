// The write side of one namespace. A session stages writes with their LSNs, commits each staged
// batch as one WAL segment plus one manifest version, and keeps the committed but unflushed writes
// in its memtable. Callers serialise every operation on a session (the client's session lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <future>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/base/result.h"
#include "korvel/base/thread_pool.h"
#include "korvel/core/interner.h"
#include "korvel/core/manifest_body_pieces.h"
#include "korvel/core/node_id.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"
#include "korvel/core/write_records.h"
#include "korvel/storage/current_manifest.h"
#include "korvel/storage/flush_file_names.h"
#include "korvel/storage/memtable.h"
#include "korvel/storage/namespace_context.h"
#include "korvel/storage/snapshot_state.h"
#include "korvel/storage/staged_batch.h"
#include "korvel/storage/unique_index.h"
#include "korvel/storage/unique_index_probe.h"
#include "korvel/storage/wal_stream_feed.h"

namespace korvel::storage {

struct GcMemo;
struct GcOutcome;

// Environment variable: commits between two memtable snapshots; unset or unreadable means never.
inline constexpr const char* kSnapshotEveryVariable = "KORVEL_MEMTABLE_SNAPSHOT_EVERY";

struct CommitOutcome {
  std::uint64_t wal_seq = 0;           // the segment object that holds the batch
  std::uint64_t last_lsn = 0;          // LSN of the batch's last write
  std::uint64_t entry_count = 0;       // writes in the batch
  std::uint64_t manifest_version = 0;  // the version this commit installed
  friend bool operator==(const CommitOutcome&, const CommitOutcome&) = default;
};

class WriterSession {
 public:
  // Resolves (or bootstraps) the namespace, takes it over with a raised epoch, and rebuilds the
  // memtable from the memtable snapshot and the WAL. `io_pool` runs the concurrent puts of each
  // commit; without one the session starts a private pool of three threads.
  static core::StorageResult<WriterSession> open(NamespaceContext ns,
                                                 std::shared_ptr<base::ThreadPool> io_pool = nullptr);

  WriterSession(WriterSession&&) = default;
  WriterSession& operator=(WriterSession&&) = default;

  // --- staging: nothing below touches the store, the memtable or the current manifest.

  // The LSN of the next write. Taken before anything can fail, so a failed staging leaves a gap;
  // saturates at the largest u64.
  std::uint64_t take_lsn() { return lsn_.take(); }
  // `count` calls of take_lsn at once; the i-th LSN is LsnCounter::nth(first, i) of the returned first.
  std::uint64_t take_lsns(std::uint64_t count) { return lsn_.take_many(count); }
  // Appends one encoded write to the batch; every way of writing ends here. An edge type that
  // could not name the edge's table files is refused here rather than at every later flush.
  core::StorageResult<void> stage_entry(WalEntry entry) {
    KORVEL_TRY(check_staged_key(entry.key));
    return batch_.stage_entry(std::move(entry));
  }

  // stage_entry of each, in order, their records encoded side by side; every entry is an edge
  // write of `edge_type`, which is checked once. A failure stages none.
  // Their keys and ops are moved out; the caller keeps the room.
  core::StorageResult<void> stage_edge_entries(std::string_view edge_type, std::span<WalEntry> entries) {
    KORVEL_TRY(check_edge_type_file_name(edge_type));
    return batch_.stage_entries(entries);
  }

  // Stages an upsert of `node_id` carrying only `label` (the record's own label ids are replaced).
  core::StorageResult<std::uint64_t> stage_node_upsert(const core::NodeId& node_id, std::string_view label,
                                                       const core::NodeWriteRecord& record);
  core::StorageResult<std::uint64_t> stage_edge_upsert(std::string_view edge_type, const core::NodeId& src,
                                                       const core::NodeId& dst, const core::EdgeWriteRecord& record);
  // The same two with the record's JSON already encoded by the caller (the bulk loads encode
  // off the session, in parallel): `payload` must be what the record's to_json gives, for a node
  // with the id label_id_for(label) as its only label; `properties` are the record's.
  core::StorageResult<std::uint64_t> stage_encoded_node_upsert(const core::NodeId& node_id, std::string_view label,
                                                               base::Bytes payload,
                                                               const core::PropertyMap& properties);
  core::StorageResult<std::uint64_t> stage_encoded_edge_upsert(std::string_view edge_type, const core::NodeId& src,
                                                               const core::NodeId& dst, base::Bytes payload);
  // stage_encoded_node_upsert of each of `entries`, node upserts of `label` whose LSNs are taken,
  // while the unique index holds no index (it learns nothing from them): the label is interned
  // once and the records are encoded side by side. A failure stages none.
  core::StorageResult<void> stage_encoded_node_entries(std::string_view label, std::span<WalEntry> entries) {
    labels_.intern(label);
    return batch_.stage_entries(entries);
  }
  // A bulk load about to stage `more` writes: the batch makes room for them at once, and until
  // end_bulk_staging it keeps the memory each commit frees for the commits that follow. With no
  // batch to come after this one (`last`), what the commits free from now on goes at once.
  void begin_bulk_staging(std::size_t more, bool last) {
    if (more != 0 && batch_.empty()) batch_.take_op_room(take_spent_ops());
    {
      const std::lock_guard lock(spent_ops_->mutex);
      spent_ops_->wanted = !last;
    }
    batch_.reserve(batch_.size() + more);
    batch_.keep_record_memory(true);
    bulk_staging_ = true;
  }
  // A commit still under way is settled first (a load settles its own before it returns, so a
  // failure met only here still leaves its batch staged, though unreported).
  void end_bulk_staging() {
    (void)settle_background_commit();
    settle_memtable();
    batch_.keep_record_memory(false);
    bulk_staging_ = false;
    wal_chunk_spare_ = {};
    key_order_scratch_ = {};
    (void)take_spent_ops();
    spent_ops_->wanted = false;
    spare_batch_ = StagedBatch{};
  }
  // The id `label` has, or the one its first staging will give it.
  std::uint32_t label_id_for(std::string_view label) const {
    return labels_.lookup(label).value_or(static_cast<std::uint32_t>(labels_.size()));
  }
  core::StorageResult<std::uint64_t> stage_edge_tombstone(std::string_view edge_type, const core::NodeId& src,
                                                          const core::NodeId& dst);

  // --- commit

  // Starts writing the records staged so far into the next commit's segment object, on the I/O
  // pool, while the caller goes on staging (see WalStreamFeed). Nothing is visible and nothing
  // changes for the commit's outcome; a bulk load calls it between its batches.
  // `commit_records`, when not 0, is how many records the commit will most likely hold.
  void stream_staged_wal(std::size_t min_records = WalStreamFeed::kMinRecords, std::uint64_t commit_records = 0) {
    WalStreamFeed::feed(wal_stream_, ns_, *io_pool_, batch_, next_wal_seq_, wal_chunk_spare_, min_records,
                        commit_records);
  }

  // Makes the batch durable and visible; nothing when the batch is empty. A failure leaves the
  // batch staged and the session unsettled (see settle_with_store), which the next commit, flush
  // or schema statement settles first. The batch a failed commit installed after all is found
  // then: that commit returns its outcome and commits nothing more.
  core::StorageResult<std::optional<CommitOutcome>> commit_batch();
  // commit_batch for a bulk load, which stages its next rows while the commit writes: the batch is
  // handed to a thread of its own and staging goes on into an empty batch. The commit's outcome
  // is known only once settled, by the next call or settle_background_commit, which the load
  // calls before it returns. Outside bulk staging, or with memtable snapshots on, it is
  // commit_batch itself.
  core::StorageResult<void> commit_batch_in_background();
  // Waits for the commit commit_batch_in_background started, if any. When it failed, everything
  // is as if commit_batch had failed at that point: what was staged since is dropped, the LSNs it
  // took are handed out again, its batch is staged again, and its error is returned.
  core::StorageResult<void> settle_background_commit();
  // Drops every write staged after the first `size` (a batch call that failed part-way). The
  // unique index may have learned keys from the dropped writes, so it is cleared and each of its
  // entries is rebuilt on its next probe.
  void truncate_staged(std::size_t size);
  // Drops the whole batch (a failed write query) and clears the unique index; the LSNs the
  // dropped writes took are not given out again.
  void discard_staged() {
    batch_.discard();
    unique_index_->clear();
  }
  // The batch as it stands, to return to later: its length and the overlay at that length (an
  // O(1) copy of the persistent map).
  struct StagedSavepoint {
    std::size_t size = 0;
    MemMap overlay;
  };
  StagedSavepoint staged_savepoint() const { return {batch_.size(), staged_overlay()}; }
  // Drops every write staged since `savepoint` (a failed write query), leaving earlier staged
  // writes pending. The unique index is cleared as in truncate_staged.
  void rollback_to(const StagedSavepoint& savepoint);

  // --- schema statements: each checks the request, then commits a new manifest version carrying
  // the changed schema without a WAL segment. The pending batch is left as it is. Right before the
  // commit, a given `may_commit` is asked; false (the statement was cancelled) commits nothing and
  // returns Timeout.

  // Declares `property` of `label` as indexed. An undeclared property takes its type from the
  // first committed node of the label holding a non-null value (`committed` scans committed data).
  core::StorageResult<void> create_index(std::string_view label, std::string_view property, bool if_not_exists,
                                         const LabelScanner& committed, const std::function<bool()>& may_commit = {});
  // Adds a uniqueness constraint over `properties` (in written order) of `label`, after checking
  // that neither the committed data (`committed`) nor the data as the next commit would leave it
  // (`staged`, the committed data overlaid with the pending batch) holds a duplicate.
  core::StorageResult<void> create_unique_constraint(std::string_view label, const std::vector<std::string>& properties,
                                                     const std::optional<std::string>& name, bool if_not_exists,
                                                     const LabelScanner& committed, const LabelScanner& staged,
                                                     const std::function<bool()>& may_commit = {});
  // Commits `schema` as the schema of the next manifest version and adopts that version.
  core::StorageResult<void> commit_schema(core::Schema schema);

  // --- after a failed write

  // A write to the store failed without telling whether it took effect: a put that failed may
  // have stored its object, or may still land. Until settled, the session's current version may
  // not be the namespace's newest, even though no other writer wrote.
  void note_uncertain_write() { unsettled_ = true; }
  bool unsettled() const { return unsettled_; }
  // Brings the session in line with what its failed writes left in the store: a body of its own
  // that no pointer names is installed when complete (everything it lists is stored) and removed
  // otherwise, and versions of its own installed meanwhile become current, the memtable rebuilt
  // from the newest one's WAL. A newer version of another writer is a lost race (fenced when its
  // epoch is higher). When the staged batch turns out to be installed already, it leaves the
  // batch and its outcome is returned. Nothing when the session is settled.
  core::StorageResult<std::optional<CommitOutcome>> settle_with_store();

  // --- garbage collection

  // Deletes what no current reader of the namespace needs (see collect_namespace_garbage): only
  // when the session is settled and its version is still the namespace's newest.
  core::StorageResult<GcOutcome> collect_garbage();

  // --- flush: the table layer writes the memtable out and installs the version listing it.

  // Hands the memtable over and leaves an empty one in its place; the published view is unchanged.
  Memtable take_memtable();
  // Puts back the entries of a memtable taken by take_memtable, except those whose key the live
  // memtable holds at an equal or higher LSN.
  void restore_memtable(Memtable frozen);
  // After a flush committed `installed`: it becomes the current version, and the published view
  // shows the live memtable (without the flushed entries).
  void install_flushed(CurrentManifest installed);
  // Frees a flushed memtable; a large one (then also handing the free heap back to the system,
  // with `return_memory`) on a thread of its own, which the session's next release and its end
  // wait for. A load's memtable takes a good part of a second to free, which the flush's caller
  // need not wait for.
  void release_flushed(Memtable flushed, bool return_memory);
  // The pool that runs the session's fan-out I/O.
  base::ThreadPool& io_pool() const { return *io_pool_; }

  // --- reads of the session's state

  SnapshotState snapshot() const;
  SnapshotState snapshot_with_staged() const;
  // Handles on the read caches, handed to every snapshot; the read layer owns what they point to.
  void set_read_handles(ReadHandles handles) { read_handles_ = std::move(handles); }
  const ReadHandles& read_handles() const { return read_handles_; }

  const NamespaceContext& context() const { return ns_; }
  const CurrentManifest& current() const { return current_; }
  // current().manifest as the shared copy every snapshot holds: never null once the session is
  // open, and a new object with every manifest the session installs.
  const std::shared_ptr<const core::Manifest>& manifest_view() const { return manifest_view_; }
  const WriterIdentity& writer() const { return writer_; }
  std::uint64_t next_lsn() const { return lsn_.next(); }
  std::uint64_t next_wal_seq() const { return next_wal_seq_; }
  const StagedBatch& staged() const { return batch_; }
  // The batch as a map, the last staged write of each key winning. Built when asked for, from the
  // writes staged since it was last asked for: a bulk load that nobody reads meanwhile never pays
  // for a second ordered copy of its batch.
  const MemMap& staged_overlay() const;
  core::Interner& labels() { return labels_; }
  const core::Interner& labels() const { return labels_; }
  const Memtable& memtable() const {
    settle_memtable();
    return memtable_;
  }
  const MemMap& published_memtable() const {
    settle_memtable();
    return published_;
  }
  std::uint64_t snapshot_every() const { return snapshot_every_; }
  std::uint64_t commits_since_snapshot() const { return commits_since_snapshot_; }
  // The in-memory unique index the uniqueness checks build and staging keeps current; empty at open.
  UniqueIndex& unique_index() const { return *unique_index_; }

 private:
  explicit WriterSession(NamespaceContext ns) : ns_(std::move(ns)) {}

  // The durable half of a commit: `batch`'s segment (from `stream` when it holds the batch) and
  // the manifest version that lists it under `labels`, installed. Touches nothing of the session
  // that staging uses, so it may run beside it. A given `chunk` receives the stream's framing
  // buffer, for the next stream.
  struct WrittenCommit {
    std::uint64_t wal_seq = 0;
    std::uint64_t last_lsn = 0;
    CurrentManifest installed;
  };
  core::StorageResult<WrittenCommit> write_commit(const StagedBatch& batch, std::unique_ptr<WalStreamFeed> stream,
                                                  std::uint64_t seq, const core::Interner& labels,
                                                  std::vector<std::uint8_t>* chunk);
  // After a commit is durable: the batch moves into the memtable and `installed` becomes current.
  CommitOutcome apply_committed(std::uint64_t wal_seq, std::uint64_t last_lsn, CurrentManifest installed);
  // The two halves of apply_committed: the batch's writes handed to the memtable (`beside` the
  // caller, on the memtable's thread, during bulk staging), then the session's view of the
  // namespace moved on.
  void apply_to_memtable(StagedBatch& batch, bool beside);
  // The ops list the memtable's last run left (see Memtable::apply), or none.
  std::vector<StagedMemOp> take_spent_ops();
  // Moves the list the last run left from key_order_scratch_ to where take_spent_ops finds it.
  void keep_spent_ops();
  // A bulk load without memtable snapshots: its commits' memtable updates, and the commits
  // themselves when it asks, run beside its staging.
  bool commits_beside_staging() const { return bulk_staging_ && snapshot_every_ == 0; }
  void adopt_committed(std::uint64_t wal_seq, std::uint64_t last_lsn, CurrentManifest installed);
  // settle_with_store's last step: `newest`, a later version of this session's own, becomes
  // current with the memtable its WAL rebuilds.
  core::StorageResult<std::optional<CommitOutcome>> adopt_own_version(CurrentManifest newest);
  void set_current(CurrentManifest current);
  // Waits for the memtable update a bulk load's last commit left running, if any.
  void settle_memtable() const;
  // cas_manifest for a commit's `next`, its body encoded from body_pieces_.
  core::StorageResult<core::ManifestPointer> create_commit_body(const core::Manifest& next);

  NamespaceContext ns_;
  std::shared_ptr<base::ThreadPool> io_pool_;
  CurrentManifest current_;
  std::shared_ptr<const core::Manifest> manifest_view_;  // current_.manifest, shared with snapshots
  // The encoded body of current_.manifest, kept from commit to commit; none until the next commit
  // after anything else replaced the current version.
  std::optional<core::ManifestBodyPieces> body_pieces_;
  WriterIdentity writer_;
  LsnCounter lsn_;
  StagedBatch batch_;
  // staged_overlay() as last built: the first `overlay_covers_` writes of the batch generation
  // `overlay_generation_`.
  mutable MemMap staged_overlay_;
  mutable std::size_t overlay_covers_ = 0;
  mutable std::uint64_t overlay_generation_ = 0;
  // The current manifest with the session's label dictionary, for staged snapshots; rebuilt only
  // when the manifest or the dictionary changed since the last one.
  mutable std::shared_ptr<const core::Manifest> staged_manifest_;
  mutable std::shared_ptr<const core::Manifest> staged_manifest_base_;  // held, so its address is never reused
  mutable std::size_t staged_manifest_labels_ = 0;
  std::uint64_t next_wal_seq_ = 1;
  core::Interner labels_;
  Memtable memtable_;
  MemMap published_;
  ReadHandles read_handles_;
  std::uint64_t snapshot_every_ = 0;
  std::uint64_t commits_since_snapshot_ = 0;
  bool unsettled_ = false;
  // What the session's earlier collections learned (see namespace_gc.h), and what the session
  // installed since; shared, as its type is not complete here.
  std::shared_ptr<GcMemo> gc_memo_;
  // Behind a pointer: the index holds its own lock, and the session must stay movable.
  std::unique_ptr<UniqueIndex> unique_index_ = std::make_unique<UniqueIndex>();
  // The framing buffer of the last streamed segment, for the next one of a bulk load.
  std::vector<std::uint8_t> wal_chunk_spare_;
  // The key sort's buffers of the last commit, for the next one of a bulk load.
  KeyOrderScratch key_order_scratch_;
  // The ops list of a bulk load's last run, moved out of key_order_scratch_ by the thread that
  // updates the memtable and taken by the staging of a later batch. Behind a pointer, as above.
  struct SpentOps {
    std::mutex mutex;
    std::vector<StagedMemOp> ops;
    bool wanted = false;  // a later batch will stage into it
  };
  std::unique_ptr<SpentOps> spent_ops_ = std::make_unique<SpentOps>();
  bool bulk_staging_ = false;
  // A bulk load's commit hands its batch to the memtable on a thread of its own and goes on
  // staging; whatever reads the memtable or the published view settles it first.
  mutable std::optional<std::future<void>> memtable_update_;
  // The release of the last flushed memtable, if one is under way (a std::async future: dropping
  // it waits for it).
  std::future<void> flushed_release_;
  // A commit handed over by commit_batch_in_background, until settled. Staging touches nothing
  // the commit's thread uses: while it runs, that thread alone reads and moves on current_,
  // body_pieces_, the memtable and the published view.
  struct BackgroundCommit {
    StagedBatch batch;
    std::unique_ptr<WalStreamFeed> stream;
    core::Interner labels;  // the dictionary the batch was staged under
    std::uint64_t seq = 0;
    std::uint64_t next_lsn = 0;  // the session's next LSN when the batch was handed over
    // Filled in by the commit's thread.
    std::optional<WrittenCommit> written;
    std::optional<core::StorageError> error;
    std::vector<std::uint8_t> chunk;  // the stream's framing buffer, for a later stream
    std::future<void> done;
  };
  std::unique_ptr<BackgroundCommit> background_commit_;
  // The batch of the last background commit, emptied: the next hand-over stages into it, into
  // record memory and list room touched before.
  StagedBatch spare_batch_;
  // The next commit's segment as written so far; last, so it goes (waiting for its write) first.
  std::unique_ptr<WalStreamFeed> wal_stream_;
};

// The first property definition of `label_def` named like the first of `names`; none without a
// label definition or names.
std::optional<core::PropertyDefRepr> find_property_def(const core::LabelDef* label_def,
                                                       std::span<const std::string> names);

}  // namespace korvel::storage
