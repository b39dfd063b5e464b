// Laying the memtable over a projection of the tables, so that a call after a commit reuses the
// kept projection: the node list is merged with the memtable's node versions and each node's list
// with its memtable edges, in the order a fresh build gives (entries by type, then by the other
// end's id). Only memtable versions newer than every table are laid on, so a memtable version
// always wins, as it does in a fresh build.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "korvel/algo/projected_edges.h"
#include "korvel/algo/projection.h"
#include "korvel/core/write_records.h"
#include "korvel/read/edge_scan.h"
#include "korvel/read/snapshot.h"

namespace korvel::algo {
namespace {

using core::NodeId;

struct NodeChange {
  std::uint64_t lsn;
  bool live;
};

struct EdgeChange {
  std::uint64_t lsn;
  bool live;
  double weight;
};

// An entry of one node's list: its type's position, the other end's new index, the weight.
struct Entry {
  std::uint32_t type;
  std::uint64_t other;
  double weight;
  auto key() const { return std::make_pair(type, other); }
};

}  // namespace

std::optional<GraphProjection> overlay_memtable(const read::Snapshot& snapshot, const ProjectionOptions& options,
                                                const GraphProjection& base) {
  if (options.labels || options.direction == Direction::Undirected) return std::nullopt;
  if (base.nodes_.size() != base.node_phase_count_) return std::nullopt;  // ends added by edges
  const std::vector<std::string> types = options.edge_types ? *options.edge_types : read::edge_types(snapshot);
  if (types != base.edge_types_) return std::nullopt;
  if (std::set<std::string>(types.begin(), types.end()).size() != types.size()) return std::nullopt;
  std::uint64_t newest_table = 0;
  for (const auto& table : snapshot.manifest().ssts_) newest_table = std::max(newest_table, table.max_lsn_);

  // The memtable's versions, the newest of each key (the first met on equal LSNs).
  bool usable = true;
  std::map<NodeId, NodeChange> node_changes;
  std::map<std::tuple<std::uint32_t, NodeId, NodeId>, EdgeChange> edge_changes;
  snapshot.for_each_memtable_entry([&](const storage::MemKey& key, const storage::MemEntry& entry) {
    if (!usable) return;
    if (entry.lsn <= newest_table) {
      usable = false;
      return;
    }
    const bool live = !entry.op.is_tombstone();
    if (const auto* node = key.as_node()) {
      auto [it, fresh] = node_changes.try_emplace(node->id, NodeChange{entry.lsn, live});
      if (!fresh && entry.lsn > it->second.lsn) it->second = NodeChange{entry.lsn, live};
      return;
    }
    const auto* edge = key.as_edge();
    if (!edge) return;
    const auto type = std::find(types.begin(), types.end(), edge->edge_type);
    if (type == types.end()) return;  // a type the call did not ask for
    double weight = 1.0;
    if (const base::Bytes* payload = entry.op.payload()) {
      auto record = core::EdgeWriteRecord::from_json(
          std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
      if (!record) {
        usable = false;  // a fresh build reports it
        return;
      }
      weight = weight_of(record->properties_);
    }
    const auto k = std::make_tuple(static_cast<std::uint32_t>(type - types.begin()), edge->src, edge->dst);
    auto [it, fresh] = edge_changes.try_emplace(k, EdgeChange{entry.lsn, live, weight});
    if (!fresh && entry.lsn > it->second.lsn) it->second = EdgeChange{entry.lsn, live, weight};
  });
  if (!usable) return std::nullopt;

  // The node list: the kept ids ascending, merged with the memtable's live ones.
  constexpr std::uint64_t kGone = ~std::uint64_t{0};
  const std::uint64_t old_count = base.nodes_.size();
  std::vector<std::uint64_t> new_index(old_count, kGone);
  GraphProjection out;
  out.nodes_.reserve(old_count + node_changes.size());
  std::vector<std::uint64_t> old_of_new;  // kGone for a node the memtable adds
  old_of_new.reserve(old_count + node_changes.size());
  auto change = node_changes.begin();
  for (std::uint64_t i = 0; i <= old_count; ++i) {
    for (; change != node_changes.end() && (i == old_count || change->first < base.nodes_[i]); ++change)
      if (change->second.live) {
        out.nodes_.push_back(change->first);
        old_of_new.push_back(kGone);
      }
    if (i == old_count) break;
    if (change != node_changes.end() && change->first == base.nodes_[i]) {
      const bool live = change->second.live;
      ++change;
      if (!live) continue;
    }
    new_index[i] = out.nodes_.size();
    out.nodes_.push_back(base.nodes_[i]);
    old_of_new.push_back(i);
  }
  const std::uint64_t n = out.nodes_.size();
  bool same_nodes = n == old_count;
  for (std::uint64_t v = 0; v < n && same_nodes; ++v) same_nodes = old_of_new[v] == v;
  if (same_nodes) {
    out.index_ = base.index_;
  } else {
    out.index_.reserve(n);
    for (std::uint64_t v = 0; v < n; ++v) out.index_.try_insert(out.nodes_[v], v);
  }

  // The memtable's edges by the node whose list they join (the source, or the destination when
  // reversed); an end that is not a live node would be added by the edge, which only a fresh
  // build does.
  std::vector<std::pair<std::uint64_t, std::pair<Entry, bool>>> per_owner;  // owner, (entry, live)
  const bool reversed = options.direction == Direction::Reverse;
  for (const auto& [k, e] : edge_changes) {
    const auto& [type, src, dst] = k;
    const auto s = out.index_.find(src);
    const auto d = out.index_.find(dst);
    if (!s || !d) {
      if (e.live) return std::nullopt;
      continue;  // a deleted edge at a node that is not live held no entry
    }
    const std::uint64_t owner = reversed ? *d : *s;
    const std::uint64_t other = reversed ? *s : *d;
    per_owner.push_back({owner, {Entry{type, other, e.weight}, e.live}});
  }
  std::stable_sort(per_owner.begin(), per_owner.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.first.key() < b.second.first.key();
  });

  const bool typed = types.size() > 1;
  out.offsets_.assign(1, 0);
  out.offsets_.reserve(n + 1);
  out.targets_.reserve(base.targets_.size() + per_owner.size());
  out.weights_.reserve(base.targets_.size() + per_owner.size());
  if (typed) out.entry_types_.reserve(base.targets_.size() + per_owner.size());
  std::vector<Entry> list;
  auto pending = per_owner.begin();
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint64_t old = old_of_new[v];
    if (old != kGone && (pending == per_owner.end() || pending->first != v)) {
      // Nothing of the memtable joins this list: the kept one, its ends renumbered.
      const std::uint64_t first = base.offsets_[old], last = base.offsets_[old + 1];
      for (std::uint64_t j = first; j < last; ++j) {
        const std::uint64_t other = new_index[base.targets_[j]];
        if (other == kGone) return std::nullopt;  // an edge left at a node no longer live
        out.targets_.push_back(other);
        out.weights_.push_back(base.weights_[j]);
        if (typed) out.entry_types_.push_back(base.entry_types_.empty() ? 0u : base.entry_types_[j]);
      }
      out.offsets_.push_back(out.targets_.size());
      continue;
    }
    list.clear();
    if (old != kGone) {
      const auto targets = base.neighbours(old);
      const auto weights = base.weights(old);
      const std::uint64_t first = base.offsets_[old];
      for (std::size_t j = 0; j < targets.size(); ++j) {
        const std::uint64_t other = new_index[targets[j]];
        if (other == kGone) return std::nullopt;  // an edge left at a node no longer live
        list.push_back(Entry{base.entry_types_.empty() ? 0u : base.entry_types_[first + j], other, weights[j]});
      }
    }
    // The base list is ascending by (type, other end's id); each change replaces, removes or
    // joins its entry there.
    for (; pending != per_owner.end() && pending->first == v; ++pending) {
      const auto& [entry, live] = pending->second;
      auto at = std::lower_bound(list.begin(), list.end(), entry.key(),
                                 [](const Entry& a, const auto& key) { return a.key() < key; });
      const bool present = at != list.end() && at->key() == entry.key();
      if (live && present) {
        at->weight = entry.weight;
      } else if (live) {
        list.insert(at, entry);
      } else if (present) {
        list.erase(at);
      }
    }
    for (const Entry& e : list) {
      out.targets_.push_back(e.other);
      out.weights_.push_back(e.weight);
      if (typed) out.entry_types_.push_back(e.type);
    }
    out.offsets_.push_back(out.targets_.size());
  }
  // A node that left the projection must hold no entry of its own either.
  for (std::uint64_t old = 0; old < old_count; ++old)
    if (new_index[old] == kGone && !base.neighbours(old).empty()) return std::nullopt;

  out.edge_types_ = types;
  out.node_phase_count_ = n;
  out.direction_ = options.direction;
  return out;
}

}  // namespace korvel::algo
