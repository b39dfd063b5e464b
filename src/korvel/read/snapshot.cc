/*
 * Combines three layers for a read: the memtable with an optional staged batch over it, the tables
 * of one manifest version, and the caches and memos that spare repeated work. Table objects are
 * fetched through the shared table-object cache, and answers and decoded row groups can be kept in
 * memos owned by the snapshot. The view itself does not change while it is read, but the memos do,
 * so each has its own mutex.
 */
#include "korvel/read/snapshot.h"

#include <fmt/format.h>

#include "korvel/read/read_deadline.h"
#include "korvel/store/object_path.h"

namespace korvel::read {

using core::StorageError;
using core::StorageResult;

// The order of the members matters here: the table index and the cache handles are taken out of
// `state_`, so it must be declared, and thereby initialised, before them.
Snapshot::Snapshot(StoreHandle store, std::string prefix, storage::SnapshotState state,
                   std::shared_ptr<const SstIndex> index)
    : store_(std::move(store)),
      prefix_(std::make_shared<const std::string>(std::move(prefix))),
      state_(std::move(state)),
      index_(index ? std::move(index) : SstIndex::build(state_.manifest->ssts_)),
      caches_(std::static_pointer_cast<CacheSet>(state_.handles.cache_set)),
      node_cache_(std::static_pointer_cast<NodeCache>(state_.handles.node_cache)),
      adjacency_cache_(std::static_pointer_cast<AdjacencyCache>(state_.handles.adjacency_cache)),
      property_lookups_(std::static_pointer_cast<PropertyLookupCache>(state_.handles.table_memo)) {
  // A snapshot that sees uncommitted writes must neither read nor fill caches shared with
  // snapshots of committed state.
  if (state_.staged) {
    node_cache_.reset();
    property_lookups_.reset();
  }
}

// Only the manifest is copied into the new state, so the view has no memtable entries, no staged
// batch and no cache handles; the table-file caches and the threshold are then set by hand. The
// table index is shared, not rebuilt.
std::unique_ptr<Snapshot> Snapshot::tables_only() const {
  storage::SnapshotState state;
  state.manifest = state_.manifest;
  auto view = std::make_unique<Snapshot>(store_, *prefix_, std::move(state), index_);
  view->set_caches(caches_);
  view->set_ranged_read_threshold(ranged_read_threshold_);
  return view;
}

std::string Snapshot::object_path_text(std::string_view relative) const {
  return fmt::format("{}/{}", *prefix_, relative);
}

StorageResult<base::Bytes> Snapshot::fetch_object(const core::SstDescriptor& table) const {
  KORVEL_TRY(check_read_deadline());
  return fetch_object_bytes(object_path_text(table.path_));
}

// An object found in the cache never reaches the store. A failed get returns before the insert, so
// an error is not kept and the next call asks the store again.
StorageResult<base::Bytes> Snapshot::fetch_object_bytes(const std::string& path_text) const {
  if (caches_) {
    if (auto hit = caches_->sst_get(ObjectKey{store_.identity, path_text})) return std::move(*hit);
  }
  auto got = store_.store->get(store::ObjectPath::from_text(path_text));
  if (!got) return std::unexpected(StorageError::object_store(got.error().display()));
  base::Bytes bytes = std::move(got->bytes);
  if (caches_) caches_->sst_insert(ObjectKey{store_.identity, path_text}, bytes);
  return bytes;
}

// With a committed entry at LSN 7, a staged one at 7 is returned, while a staged one at 6 loses to
// it. The entry may be a tombstone, which is returned like any other.
const storage::MemEntry* Snapshot::memtable_node_entry(const core::NodeId& id) const {
  const storage::MemKey key = storage::MemKey::node(id);
  const storage::MemEntry* committed = state_.memtable.find(key);
  const storage::MemEntry* staged = state_.staged ? state_.staged->find(key) : nullptr;
  if (!staged) return committed;
  if (!committed) return staged;
  return staged->lsn >= committed->lsn ? staged : committed;
}

std::pair<const storage::MemEntry*, const storage::MemEntry*> Snapshot::memtable_node_entries(
    const core::NodeId& id) const {
  const storage::MemKey key = storage::MemKey::node(id);
  return {state_.memtable.find(key), state_.staged ? state_.staged->find(key) : nullptr};
}

// An empty scope, or one the schema does not list, gives a definition with that name and no
// properties rather than an error.
core::LabelDef Snapshot::label_def_for_scope(std::string_view scope) const {
  if (!scope.empty()) {
    const auto& labels = state_.manifest->schema_.labels_;
    if (auto it = labels.find(scope); it != labels.end()) return it->second;
  }
  return core::LabelDef{std::string(scope), {}};
}

std::size_t Snapshot::MemoKeyHash::operator()(const MemoKey& k) const {
  return mix_hash(std::hash<core::NodeId>{}(k.id), std::hash<std::string_view>{}(k.label));
}

// The manifest version is part of the key, so an answer stored at version 5 is not looked up by a
// snapshot at version 6.
NodeCacheKey Snapshot::node_cache_key(std::string_view label, const core::NodeId& id) const {
  return NodeCacheKey{std::string(label), store_.identity, prefix_, state_.manifest->version_, id};
}

SharedNodeAnswer Snapshot::memo_get(const MemoKey& key) const {
  std::lock_guard lock(memo_mu_);
  auto it = memo_.find(key);
  if (it == memo_.end()) return nullptr;
  return it->second;
}

void Snapshot::memo_put(MemoKey key, SharedNodeAnswer answer) const {
  std::lock_guard lock(memo_mu_);
  memo_.insert_or_assign(std::move(key), std::move(answer));
}

// The pointer is copied under the lock, so a caller's group stays alive even if a later put
// replaces the entry.
std::shared_ptr<const DecodedRowGroup> Snapshot::row_group_memo_get(const RowGroupKey& key) const {
  std::lock_guard lock(row_group_memo_mu_);
  auto it = row_group_memo_.find(key);
  return it == row_group_memo_.end() ? nullptr : it->second;
}

void Snapshot::row_group_memo_put(RowGroupKey key, std::shared_ptr<const DecodedRowGroup> group) const {
  std::lock_guard lock(row_group_memo_mu_);
  row_group_memo_.insert_or_assign(std::move(key), std::move(group));
}

}  // namespace korvel::read
