/*
 * Turns parsed notes into node and edge writes staged on a writer session. The notes are first
 * worked through in memory: references are matched against note keys and then aliases, and tags
 * are expanded into their parents. If pruning is on, committed data is then compared with that
 * result and the surplus tombstoned; upserts follow, nodes ahead of the edges that use them.
 * Writes go through one Stager, which commits full batches on the way and leaves the last partial
 * one to the caller. The counters are filled in along the way, so after a failure they cover only
 * part of the load.
 */
#include "korvel/vault/vault_graph.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "korvel/base/blake3.h"
#include "korvel/read/edge_scan.h"
#include "korvel/read/read_deadline.h"
#include "korvel/storage/wal_entry.h"

namespace korvel::vault {

using core::NodeId;
using Pair = std::pair<NodeId, NodeId>;

namespace {

// The factor 31 makes the order count, so a link and its reverse normally hash apart: element
// hashes 2 and 3 give 65, while 3 and 2 give 95.
struct PairHash {
  std::size_t operator()(const Pair& p) const {
    const std::hash<NodeId> h;
    return h(p.first) * 31 + h(p.second);
  }
};

// A reference list: resolved and placeholder entries in order of addition.
struct RefList {
  // Parallel to placeholder_: entry i of both describes the same reference, so they must grow
  // together.
  std::vector<Pair> pairs_;
  std::vector<bool> placeholder_;
  // Valid only after dedup(); resolve() appends flags without counting them.
  std::uint64_t placeholder_count_ = 0;

  // Keeps the first occurrence of each pair, in order.
  void dedup() {
    std::unordered_set<Pair, PairHash> seen;
    std::vector<Pair> pairs;
    std::vector<bool> placeholder;
    // Recounted from zero over the surviving entries, so a placeholder pair mentioned three times
    // counts once.
    placeholder_count_ = 0;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      if (!seen.insert(pairs_[i]).second) continue;
      pairs.push_back(pairs_[i]);
      placeholder.push_back(placeholder_[i]);
      if (placeholder_[i]) ++placeholder_count_;
    }
    pairs_ = std::move(pairs);
    placeholder_ = std::move(placeholder);
  }
};

// What steps before any write compute from the notes alone.
struct WorkingData {
  // Note keys, complete before any alias or reference is looked up.
  std::unordered_set<std::string> keys_;
  std::unordered_map<std::string, NodeId> aliases_;
  RefList links_;
  RefList embeds_;
  // Ordered by id, as are tags_ and subtags_, so the order of staging does not hang on a hash
  // table's layout.
  std::map<NodeId, std::string> placeholders_;
  std::map<NodeId, std::string> tags_;
  std::vector<Pair> tag_links_;
  // A set, because many tags can imply the same step: 'a/b/c' and 'a/b/d' both yield 'a/b' -> 'a'.
  std::set<Pair> subtags_;
};

// Looks `target` up as a note key, then as an alias, and otherwise counts it as dangling. Each
// mention appends its own entry; repeats go later, in dedup().
void resolve(const WorkingData& data, const NodeId& source, const std::string& target, bool placeholders,
             RefList& list, std::uint64_t& dangling, std::map<NodeId, std::string>& placeholder_map) {
  if (data.keys_.contains(target)) {
    list.pairs_.emplace_back(source, note_node_id(target));
    list.placeholder_.push_back(false);
    return;
  }
  if (auto it = data.aliases_.find(target); it != data.aliases_.end()) {
    list.pairs_.emplace_back(source, it->second);
    list.placeholder_.push_back(false);
    return;
  }
  // Counts mentions rather than distinct pairs, and does so even when a placeholder is made: two
  // links from one note to the same missing target add 2, yet end as one placeholder edge.
  ++dangling;
  if (!placeholders) return;
  // The same id function as for a key hit, so the pair stays the same once a note with that key
  // turns up in a later load.
  const NodeId id = note_node_id(target);
  list.pairs_.emplace_back(source, id);
  list.placeholder_.push_back(true);
  placeholder_map.try_emplace(id, target);
}

// The note is linked to the full tag only; its parents are reached through the sub-tag edges. A
// note tagged just 'a/b/c' gives three tags, one tag link and two sub-tag edges.
void add_tag(WorkingData& data, const NodeId& note, const std::string& tag) {
  const NodeId id = tag_node_id(tag);
  data.tags_.try_emplace(id, tag);
  data.tag_links_.emplace_back(note, id);
  // Each nested level names its parent: 'a/b/c' -> 'a/b' -> 'a'. A leading '/' has no parent.
  std::string_view current = tag;
  // `current` stays a view into `tag`, as each parent is a prefix of it. For '/a/b' the first
  // round yields '/a', and the next finds its slash at 0 and stops.
  while (true) {
    const std::size_t slash = current.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    const std::string_view parent = current.substr(0, slash);
    const NodeId parent_id = tag_node_id(parent);
    // A parent gets its own node even when no note carries it, so the sub-tag edge has an end to
    // point to.
    data.tags_.try_emplace(parent_id, std::string(parent));
    data.subtags_.emplace(tag_node_id(current), parent_id);
    current = parent;
  }
}

// The passes depend on each other: keys from all notes must be in before aliases, or an alias
// could shadow a later note's key, and both before references, which may point to notes further
// on.
WorkingData prepare(const std::vector<ParsedNote>& notes, const VaultLoadOptions& options, VaultLoadStats& stats) {
  WorkingData data;
  // Counts each note after the first with a key: three notes sharing one key add 2.
  for (const ParsedNote& note : notes)
    if (!data.keys_.insert(note.key_).second) ++stats.name_collisions_;
  for (const ParsedNote& note : notes)
    for (const std::string& alias : note.aliases_) {
      // A note key beats an alias; the first note to claim an alias keeps it.
      if (data.keys_.contains(alias)) continue;
      if (data.aliases_.try_emplace(alias, note.node_id_).second) ++stats.aliases_registered_;
    }
  for (const ParsedNote& note : notes) {
    for (const std::string& target : note.links_)
      resolve(data, note.node_id_, target, options.placeholders_, data.links_, stats.links_dangling_,
              data.placeholders_);
    for (const std::string& target : note.embeds_)
      resolve(data, note.node_id_, target, options.placeholders_, data.embeds_, stats.embeds_dangling_,
              data.placeholders_);
  }
  // Must come before staging and before the resolved counts, which rest on distinct pairs.
  data.links_.dedup();
  data.embeds_.dedup();
  for (const ParsedNote& note : notes)
    for (const std::string& tag : note.tags_) add_tag(data, note.node_id_, tag);
  return data;
}

// Stages writes and commits the batch every `commit_every` of them.
class Stager {
 public:
  // Keeps references to all three, so they must outlive the stager.
  Stager(storage::WriterSession& session, const VaultLoadOptions& options, VaultLoadStats& stats)
      : session_(session), options_(options), stats_(stats) {}

  Result<void> node(const NodeId& id, std::string_view label, core::PropertyMap properties) {
    auto staged = session_.stage_node_upsert(id, label, core::NodeWriteRecord{std::move(properties), 1, {}});
    if (!staged) return std::unexpected(VaultError::storage(staged.error().display()));
    return after_write();
  }
  Result<void> edge(std::string_view type, const Pair& pair) {
    auto staged = session_.stage_edge_upsert(type, pair.first, pair.second, core::EdgeWriteRecord{{}, 0});
    if (!staged) return std::unexpected(VaultError::storage(staged.error().display()));
    return after_write();
  }
  // Builds the log entry itself and so takes its own LSN. The node leaves the unique index only
  // once staging has succeeded.
  Result<void> node_tombstone(const NodeId& id) {
    const std::uint64_t lsn = session_.take_lsn();
    auto staged = session_.stage_entry(storage::WalEntry{storage::MemKey::node(id), storage::WalOp::tombstone(), lsn});
    if (!staged) return std::unexpected(VaultError::storage(staged.error().display()));
    session_.unique_index().remove_node(id);
    return after_write();
  }
  Result<void> edge_tombstone(std::string_view type, const Pair& pair) {
    auto staged = session_.stage_edge_tombstone(type, pair.first, pair.second);
    if (!staged) return std::unexpected(VaultError::storage(staged.error().display()));
    return after_write();
  }

 private:
  // Runs after the write is staged, so a cancelled load leaves that write in the batch for the
  // caller to roll back. With `commit_every_` at 1000, 2500 writes commit at 1000 and 2000 and
  // leave 500 staged; at 0 nothing is committed here.
  Result<void> after_write() {
    // A cancelled load stops within a thousand writes and before any further commit.
    if ((staged_ & 1023) == 0 && read::query_cancelled()) return std::unexpected(VaultError::storage("load cancelled"));
    ++staged_;
    if (options_.commit_every_ == 0 || staged_ < options_.commit_every_) return {};
    if (read::query_cancelled()) return std::unexpected(VaultError::storage("load cancelled"));
    auto committed = session_.commit_batch();
    if (!committed) return std::unexpected(VaultError::storage(committed.error().display()));
    // Raised only after a successful commit, because the caller reports this number and uses it to
    // decide how much of the staged batch to keep.
    ++stats_.commit_batches_;
    staged_ = 0;
    return {};
  }

  storage::WriterSession& session_;
  const VaultLoadOptions& options_;
  VaultLoadStats& stats_;
  // Writes since the last commit made here; what the session already held is not included.
  std::uint64_t staged_ = 0;
};

// Compares committed nodes and edges with what this load wants and tombstones the rest. Only the
// configured label and edge type and the fixed tag and embed ones are scanned, so data under a
// formerly configured name is left alone.
Result<void> prune(const std::vector<ParsedNote>& notes, const WorkingData& data, const VaultLoadOptions& options,
                   const SnapshotSource& snapshots, Stager& stager, VaultLoadStats& stats) {
  std::unordered_set<NodeId> desired_notes;
  for (const ParsedNote& note : notes) desired_notes.insert(note.node_id_);
  // Placeholders share the notes' label, so without this line the ones still wanted would be
  // tombstoned too.
  for (const auto& entry : data.placeholders_) desired_notes.insert(entry.first);
  const std::unordered_set<Pair, PairHash> desired_links(data.links_.pairs_.begin(), data.links_.pairs_.end());
  const std::unordered_set<Pair, PairHash> desired_embeds(data.embeds_.pairs_.begin(), data.embeds_.pairs_.end());
  const std::unordered_set<Pair, PairHash> desired_tag_links(data.tag_links_.begin(), data.tag_links_.end());

  // One snapshot of committed data for all six scans, dropped before anything is staged.
  std::vector<read::NodeView> note_nodes, tag_nodes;
  std::vector<read::EdgeView> links, embeds, tag_links, subtags;
  {
    const std::unique_ptr<read::Snapshot> snapshot = snapshots();
    auto nodes_of = [&](const std::string& label,
                        std::optional<std::vector<std::string>> projection) -> Result<std::vector<read::NodeView>> {
      auto scanned = snapshot->scan_label(label, projection, {});
      if (!scanned) return std::unexpected(VaultError::scan(fmt::format("scan {} nodes: {}", label, scanned.error().display())));
      return std::move(*scanned);
    };
    auto edges_of = [&](const std::string& type) -> Result<std::vector<read::EdgeView>> {
      auto scanned = read::scan_edge_type(*snapshot, type);
      if (!scanned) return std::unexpected(VaultError::scan(fmt::format("scan {} edges: {}", type, scanned.error().display())));
      return std::move(*scanned);
    };
    // All six scans finish before the first tombstone, so a failed scan leaves nothing staged by
    // this load.
    KORVEL_ASSIGN_OR_RETURN(note_nodes, nodes_of(options.label_, std::vector<std::string>{"key"}));
    KORVEL_ASSIGN_OR_RETURN(links, edges_of(options.edge_type_));
    KORVEL_ASSIGN_OR_RETURN(embeds, edges_of("EMBEDS"));
    KORVEL_ASSIGN_OR_RETURN(tag_nodes, nodes_of("Tag", std::nullopt));
    KORVEL_ASSIGN_OR_RETURN(tag_links, edges_of("TAGGED"));
    KORVEL_ASSIGN_OR_RETURN(subtags, edges_of("SUBTAG_OF"));
  }

  // Writes only the node's tombstone; edges are judged by their own pairs further down.
  for (const read::NodeView& node : note_nodes) {
    if (desired_notes.contains(node.id)) continue;
    KORVEL_TRY(stager.node_tombstone(node.id));
    ++stats.notes_pruned_;
  }
  // Takes the test as a callable because the wanted pairs sit in different container types. The
  // counter moves only after a tombstone is staged.
  auto prune_edges = [&](const std::vector<read::EdgeView>& edges, const std::string& type, auto&& desired,
                         std::uint64_t& counter) -> Result<void> {
    for (const read::EdgeView& edge : edges) {
      const Pair pair{edge.src, edge.dst};
      if (desired(pair)) continue;
      KORVEL_TRY(stager.edge_tombstone(type, pair));
      ++counter;
    }
    return {};
  };
  KORVEL_TRY(prune_edges(links, options.edge_type_, [&](const Pair& p) { return desired_links.contains(p); },
                         stats.links_pruned_));
  KORVEL_TRY(prune_edges(embeds, "EMBEDS", [&](const Pair& p) { return desired_embeds.contains(p); },
                         stats.embeds_pruned_));
  // tags_ includes implied parents, so 'a' survives as long as some note is tagged 'a/b'.
  for (const read::NodeView& node : tag_nodes) {
    if (data.tags_.contains(node.id)) continue;
    KORVEL_TRY(stager.node_tombstone(node.id));
    ++stats.tags_pruned_;
  }
  KORVEL_TRY(prune_edges(tag_links, "TAGGED", [&](const Pair& p) { return desired_tag_links.contains(p); },
                         stats.tag_links_pruned_));
  KORVEL_TRY(prune_edges(subtags, "SUBTAG_OF", [&](const Pair& p) { return data.subtags_.contains(p); },
                         stats.subtag_edges_pruned_));
  return {};
}

}  // namespace

// The size is fixed: a new counter needs both an entry here and a larger extent. Too short a list
// still compiles and ends in entries with an empty name and a zero.
std::array<std::pair<std::string_view, std::uint64_t>, 22> VaultLoadStats::named() const {
  return {{{"notes_loaded", notes_loaded_},
           {"links_resolved", links_resolved_},
           {"links_dangling", links_dangling_},
           {"embeds_resolved", embeds_resolved_},
           {"embeds_dangling", embeds_dangling_},
           {"name_collisions", name_collisions_},
           {"aliases_registered", aliases_registered_},
           {"notes_pruned", notes_pruned_},
           {"links_pruned", links_pruned_},
           {"embeds_pruned", embeds_pruned_},
           {"placeholders_created", placeholders_created_},
           {"tags_loaded", tags_loaded_},
           {"tag_links", tag_links_},
           {"tags_pruned", tags_pruned_},
           {"tag_links_pruned", tag_links_pruned_},
           {"subtag_edges", subtag_edges_},
           {"subtag_edges_pruned", subtag_edges_pruned_},
           {"commit_batches", commit_batches_},
           {"skipped_outside_vault", skipped_outside_vault_},
           {"skipped_unreadable", skipped_unreadable_},
           {"skipped_not_regular", skipped_not_regular_},
           {"skipped_too_large", skipped_too_large_}}};
}

NodeId tag_node_id(std::string_view tag) {
  // The explicit length 5 is needed because the text starts with a NUL, at which a plain C string
  // would end. The prefix keeps a tag's id apart from a hash of the bare text.
  std::string input("\0tag\0", 5);
  input.append(tag);
  const base::Blake3Digest digest = base::blake3(input);
  return NodeId::from_bytes(std::span<const std::uint8_t, 16>(digest.data(), 16));
}

Result<void> build_vault_graph(const std::vector<ParsedNote>& notes, storage::WriterSession& session,
                               const VaultLoadOptions& options, const SnapshotSource& snapshots,
                               VaultLoadStats& stats) {
  // Wipes whatever the caller had set, so the skip counters have to be filled in after this call.
  stats = VaultLoadStats{};
  const WorkingData data = prepare(notes, options, stats);
  Stager stager(session, options, stats);
  // Runs ahead of the upserts; with batched commits its tombstones may be committed well before
  // the new data is.
  if (options.prune_) KORVEL_TRY(prune(notes, data, options, snapshots, stager, stats));

  for (const ParsedNote& note : notes) {
    KORVEL_TRY(stager.node(note.node_id_, options.label_, note.properties_));
    ++stats.notes_loaded_;
  }
  for (const auto& [id, key] : data.placeholders_) {
    core::PropertyMap properties;
    // The target text serves as both key and title, since there is no note to take a title from.
    properties.insert_or_assign("key", core::PropertyValue::str(key));
    properties.insert_or_assign("title", core::PropertyValue::str(key));
    properties.insert_or_assign("placeholder", core::PropertyValue::boolean(true));
    KORVEL_TRY(stager.node(id, options.label_, std::move(properties)));
    ++stats.placeholders_created_;
  }
  for (const Pair& pair : data.links_.pairs_) KORVEL_TRY(stager.edge(options.edge_type_, pair));
  // Set only once all link edges are staged. Links to x, x and y, with y missing, leave two pairs
  // with placeholders on, one of them a placeholder, so 1 is resolved; with them off only the pair
  // for x exists, again 1.
  stats.links_resolved_ = data.links_.pairs_.size() - data.links_.placeholder_count_;
  for (const Pair& pair : data.embeds_.pairs_) KORVEL_TRY(stager.edge("EMBEDS", pair));
  stats.embeds_resolved_ = data.embeds_.pairs_.size() - data.embeds_.placeholder_count_;
  // Parents are included, so this count can exceed the number of distinct tags written in the
  // notes.
  for (const auto& [id, text] : data.tags_) {
    core::PropertyMap properties;
    properties.insert_or_assign("name", core::PropertyValue::str(text));
    KORVEL_TRY(stager.node(id, "Tag", std::move(properties)));
    ++stats.tags_loaded_;
  }
  for (const Pair& pair : data.tag_links_) KORVEL_TRY(stager.edge("TAGGED", pair));
  stats.tag_links_ = data.tag_links_.size();
  for (const Pair& pair : data.subtags_) KORVEL_TRY(stager.edge("SUBTAG_OF", pair));
  stats.subtag_edges_ = data.subtags_.size();
  // Writes since the last full batch are still staged here; the caller makes the final commit.
  return {};
}

}  // namespace korvel::vault
