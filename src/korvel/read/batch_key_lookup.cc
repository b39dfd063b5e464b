// The keys-only batch lookup of a snapshot without memtable entries: every answer comes from the
// memo, the node cache or the tables' key side-cars. Its bookkeeping is arrays over the distinct
// ids in order rather than hash containers, as a batch is often the thousand partners of one node
// read once; the few label lists the answers share are kept once.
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

// The version a keys-only read finds of one distinct id.
struct KeyVersion {
  bool found = false;  // some table, the memo or the cache holds the id
  bool live = false;
  bool kept = false;   // the memo's or the cache's answer, handed out as it is
  std::uint64_t lsn = 0;
  std::uint64_t schema_version = 0;
  std::size_t labels = 0;  // index in the batch's label lists, when live
};

struct Snapshot::KeyBatch {
  // The positions by id, repeats in position order; the distinct ids ascending, the positions of
  // distinct id d being order[starts[d], starts[d + 1]).
  std::vector<std::uint32_t> order;
  std::vector<core::NodeId> distinct;
  std::vector<std::size_t> starts;
  std::vector<KeyVersion> versions;  // per distinct id
  std::vector<LabelSet> label_lists;

  std::size_t list_index(const LabelSet& labels) {
    for (std::size_t k = label_lists.size(); k-- > 0;)
      if (label_lists[k] == labels) return k;
    label_lists.push_back(labels);
    return label_lists.size() - 1;
  }
  // Whether the version is a node the lookup of `label` answers with.
  bool answers(const KeyVersion& version, std::string_view label) const {
    return version.live && (version.kept || label_lists[version.labels].contains(label));
  }
  void take(std::size_t d, const NodeAnswer& answer) {
    versions[d] = KeyVersion{true, answer.has_value(), false, 0, 0, 0};
    if (answer) {
      versions[d].lsn = answer->lsn;
      versions[d].schema_version = answer->schema_version;
      versions[d].labels = list_index(answer->labels);
    }
  }
};

StorageResult<Snapshot::KeyBatch> Snapshot::read_key_batch(std::string_view label,
                                                           std::span<const core::NodeId> ids) const {
  KeyBatch b;
  b.order.resize(ids.size());
  std::iota(b.order.begin(), b.order.end(), 0u);
  // The partners of one node come ascending already.
  if (!std::ranges::is_sorted(ids))
    std::stable_sort(b.order.begin(), b.order.end(), [&](std::uint32_t x, std::uint32_t y) { return ids[x] < ids[y]; });
  for (std::size_t j = 0; j < b.order.size(); ++j)
    if (b.distinct.empty() || b.distinct.back() != ids[b.order[j]]) {
      b.distinct.push_back(ids[b.order[j]]);
      b.starts.push_back(j);
    }
  b.starts.push_back(b.order.size());
  b.versions.resize(b.distinct.size());
  if (b.distinct.empty()) return b;

  std::vector<std::size_t> open;  // the distinct ids neither memo nor cache answers
  open.reserve(b.distinct.size());
  {
    std::lock_guard lock(memo_mu_);
    for (std::size_t d = 0; d < b.distinct.size(); ++d) {
      auto it = memo_.empty() ? memo_.end() : memo_.find(MemoKey{std::string(label), b.distinct[d]});
      if (it == memo_.end()) {
        open.push_back(d);
        continue;
      }
      core::record_profile_sample("Snapshot::batch_lookup_nodes.l1_hit", 0);
      b.take(d, *it->second);
      b.versions[d].kept = true;
    }
  }
  if (node_cache_ && !open.empty()) {
    std::vector<std::pair<std::size_t, SharedNodeAnswer>> cached;
    std::erase_if(open, [&](std::size_t d) {
      SharedNodeAnswer hit = node_cache_->get(node_cache_key(label, b.distinct[d]));
      if (!hit) return false;
      core::record_profile_sample("Snapshot::batch_lookup_nodes.l2_hit", 0);
      b.take(d, *hit);
      b.versions[d].kept = true;
      cached.emplace_back(d, std::move(hit));
      return true;
    });
    std::lock_guard lock(memo_mu_);
    for (auto& [d, answer] : cached)
      memo_.insert_or_assign(MemoKey{std::string(label), b.distinct[d]}, std::move(answer));
  }
  if (open.empty()) return b;

  std::vector<core::NodeId> pending;
  pending.reserve(open.size());
  for (std::size_t d : open) pending.push_back(b.distinct[d]);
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
      // Rows share a few label lists: each is resolved and placed once.
      std::vector<std::pair<std::span<const std::uint32_t>, std::size_t>> resolved;
      auto list_of = [&](std::span<const std::uint32_t> label_ids) {
        for (const auto& [known, k] : resolved)
          if (known.data() == label_ids.data() && known.size() == label_ids.size()) return k;
        const std::size_t k = b.list_index(table::resolve_label_ids(label_ids, label_dict(), table.scope_));
        resolved.emplace_back(label_ids, k);
        return k;
      };
      for (const auto& [at, row] : found->rows) {
        KeyVersion& version = b.versions[open[at]];
        if (version.found && version.lsn >= row.lsn) continue;
        version = KeyVersion{true, !row.tombstone, false, row.lsn, row.schema_version, 0};
        if (version.live) version.labels = list_of(row.labels);
      }
      continue;
    }
    // A table without a key side-car has its key columns read.
    const std::unordered_set<core::NodeId> remaining(pending.begin(), pending.end());
    NodeCandidates candidates;
    for (std::size_t at = 0; at < pending.size(); ++at) {
      const KeyVersion& version = b.versions[open[at]];
      if (!version.found) continue;
      NodeVersion known{version.lsn, std::nullopt};
      if (version.live)
        known.view = NodeView{pending[at], b.label_lists[version.labels], {}, version.lsn, version.schema_version};
      candidates.emplace(pending[at], std::move(known));
    }
    KORVEL_TRY(collect_table_candidates(*this, table, pending, remaining, candidates,
                                        with_lsn ? table::NodeColumns::kKeys : table::NodeColumns::kKeysWithoutLsn));
    for (std::size_t at = 0; at < pending.size(); ++at) {
      auto it = candidates.find(pending[at]);
      if (it == candidates.end()) continue;
      b.take(open[at], it->second.view);
      b.versions[open[at]].lsn = it->second.lsn;
    }
  }
  return b;
}

StorageResult<std::vector<NodeAnswer>> Snapshot::batch_lookup_keys(std::string_view label,
                                                                   std::span<const core::NodeId> ids) const {
  KORVEL_ASSIGN_OR_RETURN(KeyBatch b, read_key_batch(label, ids));
  std::vector<NodeAnswer> results(ids.size());
  for (std::size_t d = 0; d < b.distinct.size(); ++d) {
    const KeyVersion& version = b.versions[d];
    if (!b.answers(version, label)) continue;
    const NodeView view{b.distinct[d], b.label_lists[version.labels], {}, version.lsn, version.schema_version};
    for (std::size_t j = b.starts[d]; j < b.starts[d + 1]; ++j) results[b.order[j]] = view;
  }
  return results;
}

StorageResult<NodeLabelLists> Snapshot::batch_lookup_labels(std::string_view label,
                                                            std::span<const core::NodeId> ids) const {
  NodeLabelLists out;
  out.of.assign(ids.size(), NodeLabelLists::kNoNode);
  if (!memtable_empty()) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<NodeAnswer> answers,
                            batch_lookup_nodes(label, ids, std::vector<std::string>{}, true));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!answers[i]) continue;
      const LabelSet& labels = answers[i]->labels;
      auto known = std::ranges::find_if(out.lists, [&](const auto& list) { return std::ranges::equal(list, labels); });
      if (known == out.lists.end()) known = out.lists.emplace(known, labels.begin(), labels.end());
      out.of[i] = static_cast<std::int32_t>(known - out.lists.begin());
    }
    return out;
  }
  KORVEL_ASSIGN_OR_RETURN(KeyBatch b, read_key_batch(label, ids));
  // Only the lists of answers are handed out, each once.
  std::vector<std::int32_t> handed(b.label_lists.size(), NodeLabelLists::kNoNode);
  for (std::size_t d = 0; d < b.distinct.size(); ++d) {
    const KeyVersion& version = b.versions[d];
    if (!b.answers(version, label)) continue;
    std::int32_t& list = handed[version.labels];
    if (list == NodeLabelLists::kNoNode) {
      list = static_cast<std::int32_t>(out.lists.size());
      out.lists.emplace_back(b.label_lists[version.labels].begin(), b.label_lists[version.labels].end());
    }
    for (std::size_t j = b.starts[d]; j < b.starts[d + 1]; ++j) out.of[b.order[j]] = list;
  }
  return out;
}

}  // namespace korvel::read
