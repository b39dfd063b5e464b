// The keys-only batch lookup of a snapshot without memtable entries: every answer comes from the
// memo, the node cache or the tables' key side-cars. Its bookkeeping is arrays over the distinct
// ids in order rather than hash containers, as a batch is often the thousand partners of one node
// read once.
#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "korvel/core/profile.h"
#include "korvel/read/node_key_reads.h"
#include "korvel/read/node_versions.h"
#include "korvel/read/row_group_reads.h"
#include "korvel/read/snapshot.h"

namespace korvel::read {

using core::StorageResult;

namespace {

// An answer as a keys-only lookup hands it out: without properties.
NodeAnswer without_properties(const NodeAnswer& answer) {
  if (!answer) return std::nullopt;
  return NodeView{answer->id, answer->labels, {}, answer->lsn, answer->schema_version};
}

}  // namespace

StorageResult<std::vector<NodeAnswer>> Snapshot::batch_lookup_keys(std::string_view label,
                                                                   std::span<const core::NodeId> ids) const {
  std::vector<NodeAnswer> results(ids.size());
  if (ids.empty()) return results;

  // The positions by id, repeats in position order; the distinct ids ascending, the positions of
  // distinct id d being order[starts[d], starts[d + 1]).
  std::vector<std::uint32_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  std::vector<core::NodeId> distinct;
  std::vector<std::size_t> starts;
  for (std::size_t j = 0; j < order.size(); ++j)
    if (distinct.empty() || distinct.back() != ids[order[j]]) {
      distinct.push_back(ids[order[j]]);
      starts.push_back(j);
    }
  starts.push_back(order.size());
  auto answer_all = [&](std::size_t d, const NodeAnswer& answer) {
    for (std::size_t j = starts[d]; j < starts[d + 1]; ++j) results[order[j]] = without_properties(answer);
  };

  std::vector<std::size_t> open;  // the distinct ids neither memo nor cache answers
  open.reserve(distinct.size());
  {
    std::lock_guard lock(memo_mu_);
    for (std::size_t d = 0; d < distinct.size(); ++d) {
      auto it = memo_.empty() ? memo_.end() : memo_.find(MemoKey{std::string(label), distinct[d]});
      if (it == memo_.end()) {
        open.push_back(d);
        continue;
      }
      core::record_profile_sample("Snapshot::batch_lookup_nodes.l1_hit", 0);
      answer_all(d, *it->second);
    }
  }
  if (node_cache_ && !open.empty()) {
    std::vector<std::pair<std::size_t, SharedNodeAnswer>> cached;
    std::erase_if(open, [&](std::size_t d) {
      SharedNodeAnswer hit = node_cache_->get(node_cache_key(label, distinct[d]));
      if (!hit) return false;
      core::record_profile_sample("Snapshot::batch_lookup_nodes.l2_hit", 0);
      answer_all(d, *hit);
      cached.emplace_back(d, std::move(hit));
      return true;
    });
    std::lock_guard lock(memo_mu_);
    for (auto& [d, answer] : cached) memo_.insert_or_assign(MemoKey{std::string(label), distinct[d]}, std::move(answer));
  }
  if (open.empty()) return results;

  std::vector<core::NodeId> pending;
  pending.reserve(open.size());
  for (std::size_t d : open) pending.push_back(distinct[d]);
  std::vector<std::optional<NodeVersion>> versions(pending.size());
  // Where one node table is all that holds the ids, each has one version, so no lsn is needed to
  // choose between them.
  const std::vector<std::uint64_t> tables = index_->all_node_ssts();
  const bool with_lsn = tables.size() != 1;
  const auto& ssts = manifest().ssts_;
  for (std::uint64_t position : tables) {
    const core::SstDescriptor& table = ssts[position];
    auto first = std::lower_bound(pending.begin(), pending.end(), table.min_key_,
                                  [](const core::NodeId& id, const core::SstKey& k) { return id.bytes() < k; });
    if (first == pending.end() || first->bytes() > table.max_key_) continue;
    KORVEL_ASSIGN_OR_RETURN(std::optional<KeyRows> found, read_key_rows(*this, table, pending, with_lsn));
    if (found) {
      KeyRowLabels labels(label_dict(), table.scope_);
      for (const auto& [at, row] : found->rows) {
        if (versions[at] && versions[at]->lsn >= row.lsn) continue;
        NodeVersion version{row.lsn, std::nullopt};
        if (!row.tombstone) version.view = NodeView{pending[at], labels.of(row.labels), {}, row.lsn, row.schema_version};
        versions[at] = std::move(version);
      }
      continue;
    }
    // A table without a key side-car has its key columns read.
    const std::unordered_set<core::NodeId> remaining(pending.begin(), pending.end());
    NodeCandidates candidates;
    for (std::size_t at = 0; at < pending.size(); ++at)
      if (versions[at]) candidates.emplace(pending[at], std::move(*versions[at]));
    KORVEL_TRY(collect_table_candidates(*this, table, pending, remaining, candidates,
                                        with_lsn ? table::NodeColumns::kKeys : table::NodeColumns::kKeysWithoutLsn));
    for (std::size_t at = 0; at < pending.size(); ++at)
      if (auto it = candidates.find(pending[at]); it != candidates.end()) versions[at] = std::move(it->second);
  }

  // Every position but the first of an id gets a copy; the first takes the answer.
  for (std::size_t at = 0; at < pending.size(); ++at) {
    NodeAnswer answer;
    if (versions[at] && versions[at]->view && versions[at]->view->has_label(label)) answer = std::move(versions[at]->view);
    const std::size_t d = open[at];
    for (std::size_t j = starts[d] + 1; j < starts[d + 1]; ++j) results[order[j]] = answer;
    results[order[starts[d]]] = std::move(answer);
  }
  return results;
}

}  // namespace korvel::read
