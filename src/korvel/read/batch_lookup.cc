// Many node ids under one label in one call, by the rules of single lookups: one pass over the
// memo, one over the node cache, one over the memtable and one visit per node table covering an
// unresolved id. Afterwards every (label, id) asked for is in the snapshot's memo.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "korvel/core/profile.h"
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

  // The positions of each distinct id: its last one in `positions`, the earlier ones chained
  // backwards through `earlier`, so that repeats cost no allocation of their own.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::unordered_map<core::NodeId, std::size_t> positions;
  positions.reserve(ids.size());
  std::vector<std::size_t> earlier(ids.size(), kNone);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto [it, fresh] = positions.try_emplace(ids[i], i);
    if (!fresh) {
      earlier[i] = it->second;
      it->second = i;
    }
  }
  std::unordered_set<core::NodeId> remaining;
  remaining.reserve(positions.size());
  auto answer_all = [&](const core::NodeId& id, const NodeAnswer& answer) {
    for (std::size_t p = positions.at(id); p != kNone; p = earlier[p])
      results[p] = projection ? projected_answer(answer, *projection) : answer;
  };
  // The same for an answer no longer needed, which goes to the id's first position as it is when
  // it holds nothing the projection would drop.
  auto hand_over = [&](const core::NodeId& id, NodeAnswer answer) {
    std::size_t p = positions.at(id);
    for (; earlier[p] != kNone; p = earlier[p])
      results[p] = projection ? projected_answer(answer, *projection) : answer;
    const bool as_it_is = !projection || !answer || answer->properties.empty();
    results[p] = as_it_is ? std::move(answer) : projected_answer(answer, *projection);
  };

  {
    std::lock_guard lock(memo_mu_);
    for (const auto& [id, last] : positions) {
      auto it = memo_.find(MemoKey{std::string(label), id});
      if (it == memo_.end()) {
        remaining.insert(id);
        continue;
      }
      core::record_profile_sample("Snapshot::batch_lookup_nodes.l1_hit", 0);
      answer_all(id, *it->second);
    }
  }

  if (node_cache_ && !remaining.empty()) {
    std::vector<std::pair<core::NodeId, SharedNodeAnswer>> cached;
    for (const auto& id : remaining)
      if (SharedNodeAnswer hit = node_cache_->get(node_cache_key(label, id))) {
        core::record_profile_sample("Snapshot::batch_lookup_nodes.l2_hit", 0);
        answer_all(id, *hit);
        cached.emplace_back(id, std::move(hit));
      }
    std::lock_guard lock(memo_mu_);
    for (auto& [id, answer] : cached) {
      remaining.erase(id);
      memo_.insert_or_assign(MemoKey{std::string(label), id}, std::move(answer));
    }
  }
  if (remaining.empty()) return results;

  NodeCandidates candidates;
  candidates.reserve(remaining.size());
  for (const auto& id : remaining)
    if (const storage::MemEntry* entry = memtable_node_entry(id)) {
      KORVEL_ASSIGN_OR_RETURN(NodeVersion version, version_from_memtable(id, *entry, label_dict()));
      candidates.insert_or_assign(id, std::move(version));
    }

  std::vector<core::NodeId> pending(remaining.begin(), remaining.end());
  std::sort(pending.begin(), pending.end());
  const auto& ssts = manifest().ssts_;
  // Without properties only ids, labels and versions are read; and where one node table is all
  // that holds the ids, each has one version, so no lsn is needed to choose between them.
  table::NodeColumns columns = table::NodeColumns::kAll;
  if (keys_only)
    columns = candidates.empty() && index_->all_node_ssts().size() == 1 ? table::NodeColumns::kKeysWithoutLsn
                                                                       : table::NodeColumns::kKeys;
  for (std::uint64_t position : index_->all_node_ssts()) {
    const core::SstDescriptor& table = ssts[position];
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

  if (keys_only) {
    for (const auto& id : remaining) {
      NodeAnswer answer;
      if (auto it = candidates.find(id); it != candidates.end() && it->second.view && it->second.view->has_label(label))
        answer = std::move(it->second.view);
      hand_over(id, std::move(answer));
    }
    return results;
  }

  std::lock_guard lock(memo_mu_);
  memo_.reserve(memo_.size() + remaining.size());
  for (const auto& id : remaining) {
    NodeAnswer answer;
    if (auto it = candidates.find(id); it != candidates.end() && it->second.view && it->second.view->has_label(label))
      answer = std::move(it->second.view);
    auto shared = std::make_shared<const NodeAnswer>(std::move(answer));
    answer_all(id, *shared);
    if (node_cache_) node_cache_->insert(node_cache_key(label, id), shared);
    memo_.insert_or_assign(MemoKey{std::string(label), id}, std::move(shared));
  }
  return results;
}

}  // namespace korvel::read
