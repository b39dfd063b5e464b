// Graph building: the parsed notes of one load staged as note, placeholder and tag nodes and as
// link, embed, tag and sub-tag edges, with batched commits and optional pruning.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/read/snapshot.h"
#include "korvel/storage/writer_session.h"
#include "korvel/vault/parsed_note.h"
#include "korvel/vault/vault_error.h"

namespace korvel::vault {

struct VaultLoadOptions {
  std::string label_ = "Note";          // note and placeholder nodes; the label pruning scans
  std::string edge_type_ = "LINKS_TO";  // link edges; the edge type pruning scans
  std::uint64_t commit_every_ = 1000;   // staged writes per intermediate commit; 0: none
  bool prune_ = false;                  // tombstone what this load did not produce
  bool placeholders_ = false;           // a node for every unresolved link or embed target
};

struct VaultLoadStats {
  std::uint64_t notes_loaded_ = 0;
  std::uint64_t links_resolved_ = 0;
  std::uint64_t links_dangling_ = 0;
  std::uint64_t embeds_resolved_ = 0;
  std::uint64_t embeds_dangling_ = 0;
  std::uint64_t name_collisions_ = 0;
  std::uint64_t aliases_registered_ = 0;
  std::uint64_t notes_pruned_ = 0;
  std::uint64_t links_pruned_ = 0;
  std::uint64_t embeds_pruned_ = 0;
  std::uint64_t placeholders_created_ = 0;
  std::uint64_t tags_loaded_ = 0;
  std::uint64_t tag_links_ = 0;
  std::uint64_t tags_pruned_ = 0;
  std::uint64_t tag_links_pruned_ = 0;
  std::uint64_t subtag_edges_ = 0;
  std::uint64_t subtag_edges_pruned_ = 0;
  std::uint64_t commit_batches_ = 0;  // intermediate commits; a load's final commit is not counted
  // What the walk left out (see WalkSkips), set by the load rather than the graph building.
  std::uint64_t skipped_outside_vault_ = 0;
  std::uint64_t skipped_unreadable_ = 0;
  std::uint64_t skipped_not_regular_ = 0;
  std::uint64_t skipped_too_large_ = 0;

  // (name, value) of every counter, in the order above: the keys of the load's result.
  std::array<std::pair<std::string_view, std::uint64_t>, 22> named() const;

  friend bool operator==(const VaultLoadStats&, const VaultLoadStats&) = default;
};

// A snapshot of the session's committed state, for the prune scans.
using SnapshotSource = std::function<std::unique_ptr<read::Snapshot>()>;

// The id of a tag node: the first 16 bytes of BLAKE3("\0tag\0" + tag text).
core::NodeId tag_node_id(std::string_view tag);

// Stages the graph of `notes` (in rel_path order) on `session`, which the caller holds locked,
// committing the batch every `commit_every` staged writes. On success `stats` holds the counters;
// on failure `stats.commit_batches_` still counts the intermediate commits made before it, and
// everything staged since the last of them is left staged for the caller to deal with.
Result<void> build_vault_graph(const std::vector<ParsedNote>& notes, storage::WriterSession& session,
                               const VaultLoadOptions& options, const SnapshotSource& snapshots,
                               VaultLoadStats& stats);

}  // namespace korvel::vault
