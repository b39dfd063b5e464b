#include "korvel/vault/vault_load.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "korvel/read/commit_claim.h"
#include "korvel/read/read_deadline.h"
#include "korvel/vault/vault_walk.h"

namespace korvel::vault {

namespace {

std::vector<ParsedNote> walk_and_parse(const std::string& path, Result<void>& walked, WalkSkips& skipped) {
  std::vector<ParsedNote> notes;
  std::vector<VaultFile> files;
  walked = walk_vault(path, path, files, skipped, read::query_cancelled);
  if (!walked) return notes;
  // std::string compares as unsigned bytes, a prefix first: the order that decides which note
  // wins a key or an alias.
  std::sort(files.begin(), files.end(),
            [](const VaultFile& a, const VaultFile& b) { return a.rel_path_ < b.rel_path_; });
  notes.reserve(files.size());
  for (VaultFile& file : files) {
    if ((notes.size() & 255) == 255 && read::query_cancelled()) {
      walked = std::unexpected(VaultError::storage("load cancelled"));
      return notes;
    }
    notes.push_back(parse_note(file.rel_path_, file.content_));
    std::string().swap(file.content_);  // the text is no longer needed once parsed
  }
  return notes;
}

}  // namespace

Result<VaultLoadStats> load_vault(const std::string& path, const VaultLoadOptions& options,
                                  storage::WriterSession& session, const SnapshotSource& snapshots) {
  Result<void> walked;
  WalkSkips skipped;
  std::vector<ParsedNote> notes = walk_and_parse(path, walked, skipped);
  if (!walked) {
    if (read::query_cancelled()) return std::unexpected(VaultError::build("load cancelled", 0));
    return std::unexpected(VaultError::walking(path, walked.error().display()));
  }

  // What the session held before the load stays staged if the load fails before its first commit.
  const std::size_t staged_before = session.staged().size();
  VaultLoadStats stats;
  auto built = build_vault_graph(notes, session, options, snapshots, stats);
  const std::size_t keep = stats.commit_batches_ > 0 ? 0 : staged_before;
  if (!built) {
    session.truncate_staged(keep);
    return std::unexpected(VaultError::build(built.error().display(), stats.commit_batches_));
  }
  notes.clear();
  // Like a write query, the final commit is claimed first: a load cancelled by then keeps only the
  // commits it already made, and a claimed one can no longer be cancelled.
  if (!read::claim_commit()) {
    session.truncate_staged(keep);
    return std::unexpected(VaultError::build("load cancelled", stats.commit_batches_));
  }
  auto committed = session.commit_batch();
  if (!committed) {
    session.truncate_staged(keep);
    return std::unexpected(VaultError::commit(committed.error().display(), stats.commit_batches_));
  }
  stats.skipped_outside_vault_ = skipped.outside_vault_;
  stats.skipped_unreadable_ = skipped.unreadable_;
  stats.skipped_not_regular_ = skipped.not_regular_;
  stats.skipped_too_large_ = skipped.too_large_;
  return stats;
}

}  // namespace korvel::vault
