// The memtable: the latest committed write of every node and edge not yet flushed, in one
// persistent ordered map (all nodes, then all edges; see MemKey). Snapshots read a published copy
// of the map, which costs O(1) and never sees later changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/mem_key.h"
#include "korvel/storage/mem_map.h"
#include "korvel/storage/persistent_map.h"
#include "korvel/storage/staged_batch.h"
#include "korvel/storage/wal_entry.h"

namespace korvel::storage {


// The edge entries of `edge_type` in key order: with `src`, those from that source; without, the
// whole type. Edge keys order by type, then source, then destination, so either set is one
// contiguous run that a single seek finds: O(log n + run length), not a walk of the map.
template <class Fn>
void for_each_edge_entry(const MemMap& map, std::string_view edge_type, const core::NodeId* src, Fn&& fn) {
  const MemKey from = MemKey::edge(std::string(edge_type), src ? *src : core::NodeId(), core::NodeId());
  for (auto it = map.lower_bound(from); it != map.end(); ++it) {
    const MemKey::Edge& edge = *it.key().as_edge();  // edge keys sort last, so past `from` all are edges
    if (edge.edge_type != edge_type || (src && edge.src != *src)) return;
    fn(edge, it.value());
  }
}

// The distinct edge types of the map's edge keys, ascending. Each type's keys are one contiguous
// run, so one seek per type finds the next: O(types x log n), not a walk of the map.
template <class Fn>
void for_each_edge_type(const MemMap& map, Fn&& fn) {
  std::string past;  // the least type after the last one met: "" before the first edge key
  for (auto it = map.lower_bound(MemKey::edge(past, core::NodeId(), core::NodeId())); it != map.end();
       it = map.lower_bound(MemKey::edge(past, core::NodeId(), core::NodeId()))) {
    past = it.key().as_edge()->edge_type;  // edge keys sort last, so past the first seek all are edges
    fn(std::string_view(past));
    past.push_back('\0');  // no type sorts between a type and itself followed by a NUL byte
  }
}

// The edge entries of `edge_type` into `dst`, ascending by source (the order the full walk of the
// type meets them in), through the incoming indexes of the tree and the runs: O(log n + run length).
template <class Fn>
void for_each_incoming_edge_entry(const MemMap& map, std::string_view edge_type, const core::NodeId& dst, Fn&& fn) {
  const IncomingKey from{std::string(edge_type), dst, core::NodeId()};
  const auto& incoming = map.incoming();
  if (map.runs().empty()) {
    for (auto it = incoming.lower_bound(from); it != incoming.end(); ++it) {
      const IncomingKey& key = it.key();
      if (key.edge_type != edge_type || key.dst != dst) return;
      const MemKey entry_key = MemKey::edge(key.edge_type, key.src, key.dst);
      const MemEntry* entry = map.find(entry_key);
      if (entry) fn(*entry_key.as_edge(), *entry);
    }
    return;
  }
  // The sources from every index, put in order once; a key two of them hold is visited once.
  std::vector<core::NodeId> sources;
  for (auto it = incoming.lower_bound(from); it != incoming.end(); ++it) {
    if (it.key().edge_type != edge_type || it.key().dst != dst) break;
    sources.push_back(it.key().src);
  }
  for (const auto& run : map.runs()) {
    const auto below = [&](std::uint32_t position, const IncomingKey& key) {
      const MemKey::Edge& e = *run->keys[position].as_edge();
      return IncomingKey{e.edge_type, e.dst, e.src} < key;
    };
    auto at = std::lower_bound(run->incoming.begin(), run->incoming.end(), from, below);
    for (; at != run->incoming.end(); ++at) {
      const MemKey::Edge& e = *run->keys[*at].as_edge();
      if (e.edge_type != edge_type || e.dst != dst) break;
      sources.push_back(e.src);
    }
  }
  std::ranges::sort(sources, [](const core::NodeId& a, const core::NodeId& b) { return MemKey::compare_ids(a, b) < 0; });
  const auto [last, end] = std::ranges::unique(sources);
  sources.erase(last, end);
  for (const core::NodeId& src : sources) {
    const MemKey entry_key = MemKey::edge(std::string(edge_type), src, dst);
    if (const MemEntry* entry = map.find(entry_key)) fn(*entry_key.as_edge(), *entry);
  }
}

class Memtable {
 public:
  // Puts the entry under `key`, replacing any entry there whatever its lsn (the order of calls
  // decides), and returns the replaced entry.
  std::optional<MemEntry> insert(MemKey key, std::uint64_t lsn, WalOp op,
                                 std::vector<IncomingKey>* deferred_incoming = nullptr);

  // A committed batch, in staging order, so the last write of a key wins. A batch of at least
  // run_min_ops() writes, all newer than what the memtable holds, becomes a run of the map; its
  // list, emptied, then stays in `scratch->spent_ops` if there is a scratch.
  void apply(std::vector<StagedMemOp> ops, KeyOrderScratch* scratch = nullptr);

  static constexpr std::size_t kRunMinOps = std::size_t{1} << 16;
  std::size_t run_min_ops() const { return run_min_ops_; }
  // Tests lower it to reach runs with small batches.
  void set_run_min_ops(std::size_t ops) { run_min_ops_ = ops; }

  const MemMap& map() const { return map_; }
  std::size_t entry_count() const { return map_.size(); }
  // Payload bytes plus a fixed measure per key (16 for a node, type length + 32 for an edge) and
  // 24 per entry; what a flush decision weighs, not an allocation count.
  std::uint64_t approx_bytes() const { return approx_bytes_; }

  // Empties the memtable (see MemMap::clear); the run size it was given stays.
  void clear() {
    map_.clear();
    approx_bytes_ = 0;
    max_lsn_ = 0;
  }

  // The copy a session publishes to its snapshots.
  MemMap view() const { return map_; }

 private:
  void apply_as_run(std::vector<StagedMemOp> ops, KeyOrderScratch* scratch);

  MemMap map_;
  std::uint64_t approx_bytes_ = 0;
  std::uint64_t max_lsn_ = 0;  // the highest LSN ever put in
  std::size_t run_min_ops_ = kRunMinOps;
};

}  // namespace korvel::storage
