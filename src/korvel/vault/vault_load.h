// One vault load: walk, parse, stage the graph and commit. The caller holds the session lock for
// the whole call.
#pragma once

#include <string>

#include "korvel/storage/writer_session.h"
#include "korvel/vault/vault_error.h"
#include "korvel/vault/vault_graph.h"

namespace korvel::vault {

// Walks `path`, parses its notes in rel_path order (bytewise), stages their graph and commits the
// batch every `commit_every` writes and once at the end (the final commit is not counted). What
// the walk left out is counted in the stats' skipped_* fields.
//
// A failure rolls back only what the load itself staged since its last commit: intermediate
// commits stay, and so do writes the session held before the load when no commit has taken them
// yet. Errors: Walking (nothing staged), Build (the graph building failed) or Commit (the final
// commit failed); the last two say how many batches were committed. A cancelled query flag stops
// the load as a failure does (a Build error), checked between writes and claimed before the final
// commit.
Result<VaultLoadStats> load_vault(const std::string& path, const VaultLoadOptions& options,
                                  storage::WriterSession& session, const SnapshotSource& snapshots);

}  // namespace korvel::vault
