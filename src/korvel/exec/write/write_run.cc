// The reads of a write query: committed data through one snapshot taken at the start, with the
// session's staged overlay consulted first, so a read sees every write the query made so far.
#include "korvel/core/write_records.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/write/write_internal.h"
#include "korvel/read/constraint_scan.h"
#include "korvel/read/expansion.h"
#include "korvel/read/general_only.h"
#include "korvel/read/node_versions.h"

namespace korvel::exec {

WriteRun::WriteRun(const WriteTarget& target, const Params& params) : target_(target), params_(params) {
  storage::SnapshotState state = target.session.snapshot();
  // The index has to be built before state is moved into the committed snapshot below. It is kept
  // as a member because staged_snapshot hands it to each snapshot it makes.
  index_ = read::SstIndex::build(state.manifest->ssts_);
  committed_ = std::make_unique<read::Snapshot>(target.store, target.session.context().paths.object_path().text(),
                                                std::move(state), index_);
  if (target.caches) committed_->set_caches(target.caches);
  scanner_ = std::make_unique<read::StagedLabelScanner>(target.session, target.store);
}

// Gives back the total that refresh_merge_index added up over the life of the run.
WriteRun::~WriteRun() { release_query_memory(merge_index_bytes_); }

// An empty optional tells the caller to scan the label itself, while a present but empty list
// means no node can match. Listed ids are candidates and still need the caller's full check.
ExecResult<std::optional<std::vector<core::NodeId>>> WriteRun::merge_candidates(const std::string& label,
                                                                                 const core::PropertyMap& values) {
  // Under the general-only switch every MERGE scans its label, as the key index stands for.
  if (read::general_only()) return std::optional<std::vector<core::NodeId>>{};
  std::vector<std::string> names;
  names.reserve(values.size());
  for (const auto& entry : values) names.push_back(entry.first);
  // One index serves a label and a set of property names, whatever the values: MERGE patterns (:P
  // {a: 1}) and (:P {a: 2}) share one, while (:P {a: 1, b: 2}) gets its own.
  auto slot = merge_indexes_.find(std::pair{label, names});
  if (slot == merge_indexes_.end()) slot = merge_indexes_.emplace(std::pair{label, names}, MergeKeyIndex(names)).first;
  MergeKeyIndex& index = slot->second;
  // Values that give no key cannot be looked up, so the caller is sent to the scan before any
  // index is built or refreshed.
  const std::optional<std::uint64_t> key = index.key_of(values);
  if (!key) return std::optional<std::vector<core::NodeId>>{};
  KORVEL_TRY(refresh_merge_index(label, index));
  return std::optional<std::vector<core::NodeId>>(index.candidates(*key));
}

ExecResult<void> WriteRun::refresh_merge_index(const std::string& label, MergeKeyIndex& index) {
  const storage::StagedBatch& batch = target_.session.staged();
  std::uint64_t added = 0;
  if (!index.built || index.generation != batch.generation()) {
    // New, or writes left the batch (a rollback): start again from the committed nodes.
    index.clear();
    auto views = committed_->scan_label(label, index.names(), {});
    if (!views) return std::unexpected(ExecError::from_deadline_checked_read(std::move(views).error()));
    for (const read::NodeView& view : *views) added += index.add_committed(view.id, view.properties);
    index.seal();
    index.built = true;
    index.generation = batch.generation();
  }
  // What the batch staged since: each node written is indexed again as the staged view now holds
  // it; its older entries stay behind as candidates the caller's check rejects.
  const std::vector<storage::StagedMemOp>& ops = batch.mem_ops();
  // The covered position stays in the index between calls, so an operation is normally read once:
  // with 3 covered and 5 staged, this call handles positions 3 and 4. It moves on only after an
  // operation succeeds. A node that is now deleted or has lost the label adds no entry.
  for (; index.covered < ops.size(); ++index.covered) {
    const storage::MemKey::Node* node = ops[index.covered].key.as_node();
    if (node == nullptr) continue;
    auto answer = staged_node(node->id);
    if (!answer) return std::unexpected(ExecError::from_deadline_checked_read(std::move(answer).error()));
    if (*answer && (*answer)->has_label(label)) added += index.add((*answer)->id, (*answer)->properties);
  }
  // The running total is what the destructor releases, so whatever is charged here must also be
  // added to it.
  merge_index_bytes_ += added;
  return charge_query_memory(added);
}

// Takes in what is staged at the moment of the call, so callers ask for a new snapshot when they
// need one instead of keeping an old one across writes.
std::unique_ptr<read::Snapshot> WriteRun::staged_snapshot() const {
  return std::make_unique<read::Snapshot>(target_.store, target_.session.context().paths.object_path().text(),
                                          target_.session.snapshot_with_staged(), index_);
}

// Loads committed versions in one batch for later staged_node calls and drops the previous batch.
// Staged nodes are left out because staged_node answers those from the overlay.
void WriteRun::prefetch_nodes(std::span<const core::NodeId> ids) {
  prefetched_.clear();
  std::vector<core::NodeId> unstaged;
  for (const core::NodeId& id : ids)
    if (target_.session.staged_overlay().find(storage::MemKey::node(id)) == nullptr) unstaged.push_back(id);
  // One node gains nothing from a batch.
  if (unstaged.size() < 2) return;
  auto versions = committed_->versions_by_id(unstaged);
  // A failed batch is not reported: with nothing prefetched, staged_node looks the node up singly
  // and returns any error from there.
  if (!versions) return;
  for (const core::NodeId& id : unstaged) {
    if (prefetched_.contains(id)) continue;  // an id of several rows: its version was taken already
    auto it = versions->find(id);
    // An id without a version is stored as an empty answer, which spares staged_node a second
    // lookup for a missing node.
    prefetched_.insert_or_assign(id, it == versions->end() ? read::NodeAnswer{} : std::move(it->second.view));
  }
}

// The overlay must be asked before the prefetched answers: a node may have been written after the
// prefetch, and its prefetched view would then be out of date.
core::StorageResult<read::NodeAnswer> WriteRun::staged_node(const core::NodeId& id) const {
  const storage::MemEntry* entry = target_.session.staged_overlay().find(storage::MemKey::node(id));
  if (entry == nullptr) {
    if (auto it = prefetched_.find(id); it != prefetched_.end()) return it->second;
    return committed_->lookup_node_by_id(id);
  }
  KORVEL_ASSIGN_OR_RETURN(read::NodeVersion version,
                          read::version_from_memtable(id, *entry, target_.session.labels().strings()));
  return std::move(version.view);
}

core::StorageResult<std::optional<read::EdgeView>> WriteRun::staged_edge(const std::string& edge_type,
                                                                         const core::NodeId& src,
                                                                         const core::NodeId& dst) const {
  const storage::MemEntry* entry = target_.session.staged_overlay().find(storage::MemKey::edge(edge_type, src, dst));
  if (entry != nullptr) {
    const base::Bytes* payload = entry->op.payload();
    // A staged entry without a payload settles the answer as no edge, so a committed edge under
    // the same key does not show through.
    if (payload == nullptr) return std::optional<read::EdgeView>{};
    auto record = core::EdgeWriteRecord::from_json(payload->view());
    if (!record) return std::unexpected(core::StorageError(std::move(record).error()));
    return read::EdgeView{edge_type, src, dst, std::move(record->properties_), entry->lsn};
  }
  // The committed side is read as all edges of this type leaving src and then searched for dst, so
  // the cost grows with the number of those edges.
  KORVEL_ASSIGN_OR_RETURN(std::vector<read::EdgeView> edges, read::out_edges(*committed_, edge_type, src));
  for (read::EdgeView& edge : edges)
    if (edge.dst == dst) return std::optional<read::EdgeView>(std::move(edge));
  return std::optional<read::EdgeView>{};
}

// Joins the types the schema declares, those the tables are scoped to and those found in the
// published and staged maps. A declared type is included even if no edge of it exists.
std::set<std::string> WriteRun::known_edge_types() const {
  std::set<std::string> types;
  const core::Manifest& manifest = target_.session.current().manifest;
  for (const auto& [name, def] : manifest.schema_.edge_types_) types.insert(name);
  for (const core::SstDescriptor& table : manifest.ssts_)
    if (table.kind_ != core::SstKind::Nodes) types.insert(table.scope_);
  // Edge keys sort by type first, so each type is found by one seek past the previous one.
  auto add_types = [&](const storage::MemMap& map) {
    auto it = map.lower_bound(storage::MemKey::edge("", core::NodeId(), core::NodeId()));
    while (it != map.end()) {
      // Relies on every key from the first edge key onward being an edge key, since as_edge() is
      // dereferenced unchecked.
      const std::string& type = it.key().as_edge()->edge_type;
      types.insert(type);
      // Appending a zero character gives the smallest string above the type. After KNOWS the seek
      // passes all KNOWS keys but still stops at KNOWS2.
      it = map.lower_bound(storage::MemKey::edge(type + '\0', core::NodeId(), core::NodeId()));
    }
  };
  add_types(target_.session.published_memtable());
  add_types(target_.session.staged_overlay());
  return types;
}

storage::ConstraintScope WriteRun::constraint_scope() const {
  return storage::constraint_scope(target_.session, *scanner_);
}

}  // namespace korvel::exec
