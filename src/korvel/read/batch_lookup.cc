// Many node ids under one label in one call, by the rules of single lookups: one pass over the
// memo, one over the node cache, one over the memtable and one visit per node table covering an
// unresolved id. Afterwards every (label, id) asked for is in the snapshot's memo, except after a
// read of part of each node (a projection, or keys only), which keeps what it read nowhere.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "korvel/core/profile.h"
#include "korvel/read/label_candidates.h"
#include "korvel/read/node_key_reads.h"
#include "korvel/read/node_versions.h"
#include "korvel/read/row_group_reads.h"
#include "korvel/read/snapshot.h"

namespace korvel::read {

using core::StorageResult;

namespace {

// A copy of the answer with only the named properties; `names` is sorted, as the map is.
NodeAnswer projected_answer(const NodeAnswer& answer, const std::vector<std::string>& names) {
  if (!answer) return std::nullopt;
  NodeView view{answer->id, answer->labels, {}, answer->lsn, answer->schema_version};
  auto name = names.begin();
  for (auto it = answer->properties.begin(); it != answer->properties.end() && name != names.end();) {
    if (it->first < *name) {
      ++it;
    } else if (*name < it->first) {
      ++name;
    } else {
      view.properties.emplace_hint(view.properties.end(), it->first, it->second);
      ++it;
      ++name;
    }
  }
  return view;
}

}  // namespace

StorageResult<std::vector<NodeAnswer>> Snapshot::batch_lookup_nodes(
    std::string_view label, std::span<const core::NodeId> ids,
    const std::optional<std::vector<std::string>>& projection, bool keys_only) const {
  core::ScopedProfileSpan span("Snapshot::batch_lookup_nodes");
  keys_only = keys_only && projection && projection->empty();
  if (keys_only && memtable_empty()) return batch_lookup_keys(label, ids);
  std::vector<NodeAnswer> results(ids.size());
  if (ids.empty()) return results;
  if (keys_only) return batch_lookup_unkept_keys(label, ids);
  KORVEL_ASSIGN_OR_RETURN(std::vector<SharedNodeAnswer> shared, batch_lookup_shared(label, ids));
  for (std::size_t i = 0; i < ids.size(); ++i)
    results[i] = projection ? projected_answer(*shared[i], *projection) : *shared[i];
  return results;
}

StorageResult<std::vector<SharedNodeAnswer>> Snapshot::batch_lookup_shared(std::string_view label,
                                                                          std::span<const core::NodeId> ids) const {
  core::ScopedProfileSpan span("Snapshot::batch_lookup_shared");
  std::vector<SharedNodeAnswer> results(ids.size());
  if (ids.empty()) return results;

  // Each distinct id once: `slot` names its place in `distinct`, whose answers fill every position.
  std::unordered_map<core::NodeId, std::uint32_t> slot_of;
  slot_of.reserve(ids.size());
  std::vector<std::uint32_t> slot(ids.size());
  std::vector<core::NodeId> distinct;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto [it, fresh] = slot_of.try_emplace(ids[i], static_cast<std::uint32_t>(distinct.size()));
    if (fresh) distinct.push_back(ids[i]);
    slot[i] = it->second;
  }
  std::vector<SharedNodeAnswer> answers(distinct.size());
  std::vector<std::uint32_t> open;  // the distinct ids neither memo nor cache answers
  {
    std::lock_guard lock(memo_mu_);
    MemoKey key{std::string(label), {}};
    for (std::uint32_t d = 0; d < distinct.size(); ++d) {
      key.id = distinct[d];
      auto it = memo_.find(key);
      if (it == memo_.end()) {
        open.push_back(d);
        continue;
      }
      core::record_profile_sample("Snapshot::batch_lookup_nodes.l1_hit", 0);
      answers[d] = it->second;
    }
  }
  if (node_cache_ && !open.empty()) {
    std::vector<std::uint32_t> cached;
    NodeCacheKey cache_key = node_cache_key(label, distinct[open.front()]);
    std::erase_if(open, [&](std::uint32_t d) {
      cache_key.id = distinct[d];
      SharedNodeAnswer hit = node_cache_->get(cache_key);
      if (!hit) return false;
      core::record_profile_sample("Snapshot::batch_lookup_nodes.l2_hit", 0);
      answers[d] = std::move(hit);
      cached.push_back(d);
      return true;
    });
    std::lock_guard lock(memo_mu_);
    MemoKey key{std::string(label), {}};
    for (std::uint32_t d : cached) {
      key.id = distinct[d];
      memo_.insert_or_assign(key, answers[d]);
    }
  }

  if (!open.empty()) {
    std::unordered_set<core::NodeId> remaining;
    remaining.reserve(open.size());
    for (std::uint32_t d : open) remaining.insert(distinct[d]);
    KORVEL_ASSIGN_OR_RETURN(NodeCandidates candidates, read_candidates(label, remaining, false));
    std::lock_guard lock(memo_mu_);
    // Batches come one after another: the memo grows at least twofold when it must grow, or each
    // batch would rehash every answer kept.
    if (const std::size_t needed = memo_.size() + open.size();
        static_cast<double>(needed) > static_cast<double>(memo_.bucket_count()) * memo_.max_load_factor())
      memo_.reserve(std::max(needed, 2 * memo_.size()));
    MemoKey key{std::string(label), {}};
    for (std::uint32_t d : open) {
      NodeAnswer answer;
      if (auto it = candidates.find(distinct[d]);
          it != candidates.end() && it->second.view && it->second.view->has_label(label))
        answer = std::move(it->second.view);
      answers[d] = std::make_shared<const NodeAnswer>(std::move(answer));
      if (node_cache_) node_cache_->insert(node_cache_key(label, distinct[d]), answers[d]);
      key.id = distinct[d];
      memo_.insert_or_assign(key, answers[d]);
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) results[i] = answers[slot[i]];
  return results;
}

StorageResult<std::vector<NodeAnswer>> Snapshot::batch_lookup_unkept_keys(std::string_view label,
                                                                         std::span<const core::NodeId> ids) const {
  // Nodes the memo or the cache holds answer from there, whole; the others are read without their
  // properties and kept in neither.
  std::vector<NodeAnswer> results(ids.size());
  std::unordered_set<core::NodeId> remaining;
  {
    std::lock_guard lock(memo_mu_);
    MemoKey key{std::string(label), {}};
    for (const core::NodeId& id : ids) {
      key.id = id;
      if (!memo_.contains(key)) remaining.insert(id);
    }
  }
  std::unordered_map<core::NodeId, SharedNodeAnswer> known;
  if (node_cache_ && !remaining.empty()) {
    NodeCacheKey cache_key = node_cache_key(label, *remaining.begin());
    std::lock_guard lock(memo_mu_);
    MemoKey key{std::string(label), {}};
    std::erase_if(remaining, [&](const core::NodeId& id) {
      cache_key.id = id;
      SharedNodeAnswer hit = node_cache_->get(cache_key);
      if (!hit) return false;
      key.id = id;
      memo_.insert_or_assign(key, hit);
      return true;
    });
  }
  NodeCandidates candidates;
  if (!remaining.empty()) {
    KORVEL_ASSIGN_OR_RETURN(candidates, read_candidates(label, remaining, true));
  }
  std::lock_guard lock(memo_mu_);
  MemoKey key{std::string(label), {}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    key.id = ids[i];
    if (auto it = memo_.find(key); it != memo_.end()) {
      results[i] = projected_answer(*it->second, {});
      continue;
    }
    if (auto it = candidates.find(ids[i]); it != candidates.end() && it->second.view && it->second.view->has_label(label))
      results[i] = projected_answer(it->second.view, {});
  }
  return results;
}

StorageResult<NodeCandidates> Snapshot::versions_by_id(std::span<const core::NodeId> ids) const {
  std::unordered_set<core::NodeId> remaining(ids.begin(), ids.end());
  return read_candidates("", remaining, false);
}

StorageResult<NodeCandidates> Snapshot::read_candidates(std::string_view label,
                                                       std::unordered_set<core::NodeId>& remaining,
                                                       bool keys_only) const {
  NodeCandidates candidates;
  candidates.reserve(remaining.size());
  for (const auto& id : remaining)
    if (const storage::MemEntry* entry = memtable_node_entry(id)) {
      KORVEL_ASSIGN_OR_RETURN(NodeVersion version, version_from_memtable(id, *entry, label_dict()));
      candidates.insert_or_assign(id, std::move(version));
    }

  std::vector<core::NodeId> all(remaining.begin(), remaining.end());
  std::sort(all.begin(), all.end());
  MemtableLsns in_memtable;
  for (const auto& [id, version] : candidates) in_memtable.add(id, version.lsn);
  std::vector<core::NodeId> unreplaced;
  const auto& ssts = manifest().ssts_;
  // Without properties only ids, labels and versions are read; and where one node table is all
  // that holds the ids, each has one version, so no lsn is needed to choose between them.
  table::NodeColumns columns = table::NodeColumns::kAll;
  if (keys_only)
    columns = candidates.empty() && index_->all_node_ssts().size() == 1 ? table::NodeColumns::kKeysWithoutLsn
                                                                       : table::NodeColumns::kKeys;
  for (std::uint64_t position : index_->all_node_ssts()) {
    const core::SstDescriptor& table = ssts[position];
    const std::span<const core::NodeId> pending = in_memtable.table_may_answer(all, table.max_lsn_, unreplaced);
    auto first = std::lower_bound(pending.begin(), pending.end(), table.min_key_,
                                  [](const core::NodeId& id, const core::SstKey& k) { return id.bytes() < k; });
    if (first == pending.end() || first->bytes() > table.max_key_) continue;
    if (keys_only) {
      KORVEL_ASSIGN_OR_RETURN(const bool answered, collect_key_candidates(*this, table, pending, candidates,
                                                                         columns == table::NodeColumns::kKeys));
      if (answered) continue;
    }
    KORVEL_TRY(collect_table_candidates(*this, table, pending, remaining, candidates, columns));
  }
  return candidates;
}

}  // namespace korvel::read
