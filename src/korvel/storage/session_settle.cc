// After a failed write: a put that reported failure may have stored its object (or may still
// land), so the session learns from the store what its failed writes left installed before it
// writes again. Only a newer version of another writer is a lost race.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/storage/manifest_maintenance.h"
#include "korvel/storage/manifest_resolve.h"
#include "korvel/storage/namespace_gc.h"
#include "korvel/storage/number_text.h"
#include "korvel/storage/recovery.h"
#include "korvel/storage/writer_session.h"

namespace korvel::storage {
namespace {

// Bodies of its own one settling may install in a row; each failed write leaves at most one.
constexpr int kMaxOwnBodiesInstalled = 4;

}  // namespace

core::StorageResult<std::optional<CommitOutcome>> WriterSession::settle_with_store() {
  if (!unsettled_) return std::nullopt;
  // A failed flush may have left table files no version lists: the next collection looks.
  gc_memo_->tables_may_hold_garbage = true;
  for (int installed = 0;; ++installed) {
    KORVEL_ASSIGN_OR_RETURN(CurrentManifest newest, load_current_manifest(ns_));
    const core::Manifest& m = newest.manifest;
    if (m.epoch_ > writer_.epoch) return std::unexpected(core::StorageError::fenced(writer_.epoch, m.epoch_));
    const std::uint64_t mine = current_.pointer.version_;
    const std::uint64_t found = newest.pointer.version_;
    if (found < mine)
      return std::unexpected(core::StorageError::invariant(
          fmt::format("the newest installed manifest version {} is older than this session's version {}", found,
                      mine)));
    // Every version after this session's own carries its epoch, which no other session has; the
    // id guards against a document that is not what it seems.
    if (found > mine && (m.epoch_ != writer_.epoch || m.writer_id_ != writer_.writer_id))
      return std::unexpected(core::StorageError::manifest_commit_cas(mine, found));
    if (installed < kMaxOwnBodiesInstalled) {
      KORVEL_ASSIGN_OR_RETURN(bool adopted, settle_own_orphan_body(ns_, newest, writer_));
      if (adopted) continue;
    }
    if (found == mine) {
      unsettled_ = false;
      return std::nullopt;
    }
    return adopt_own_version(std::move(newest));
  }
}

core::StorageResult<std::optional<CommitOutcome>> WriterSession::adopt_own_version(CurrentManifest newest) {
  settle_memtable();
  // The memtable becomes what the WAL of the newest version holds, as an open would rebuild it:
  // the writes of commits that reported failure but were installed join it, and the entries of a
  // flush that was installed leave it.
  KORVEL_ASSIGN_OR_RETURN(Recovered recovered, recover_memtable(ns_, newest.manifest));
  std::optional<CommitOutcome> batch_installed;
  if (!batch_.empty() && batch_.wal_records().back().lsn < recovered.next_lsn) {
    // The staged batch is the one the failed commit installed; it is committed, not staged.
    const std::uint64_t last_lsn = batch_.wal_records().back().lsn;
    CommitOutcome outcome{0, last_lsn, batch_.size(), newest.pointer.version_};
    for (const auto& d : newest.manifest.wal_segments_)
      if (d.last_lsn_ == last_lsn) outcome.wal_seq = d.seq_;
    batch_installed = outcome;
    batch_.discard();
    staged_overlay_ = MemMap{};
    wal_stream_.reset();
  }
  for (const auto& d : newest.manifest.wal_segments_) next_wal_seq_ = std::max(next_wal_seq_, saturating_add(d.seq_, 1));
  if (recovered.next_lsn > lsn_.next()) lsn_ = LsnCounter(recovered.next_lsn);
  memtable_ = std::move(recovered.memtable);
  published_ = memtable_.view();
  set_current(std::move(newest));
  if (read_handles_.clear_table_memo) read_handles_.clear_table_memo();
  unique_index_->clear();
  unsettled_ = false;
  return batch_installed;
}

}  // namespace korvel::storage
