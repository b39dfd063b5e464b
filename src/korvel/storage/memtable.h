// The memtable: the latest committed write of every node and edge not yet flushed, in one
// persistent ordered map (all nodes, then all edges; see MemKey). Snapshots read a published copy
// of the map, which costs O(1) and never sees later changes.
#pragma once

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

// The edge entries of `edge_type` into `dst`, ascending by source (the order the full walk of the
// type meets them in), through the map's incoming index: O(log n + run length).
template <class Fn>
void for_each_incoming_edge_entry(const MemMap& map, std::string_view edge_type, const core::NodeId& dst, Fn&& fn) {
  const IncomingKey from{std::string(edge_type), dst, core::NodeId()};
  const auto& incoming = map.incoming();
  for (auto it = incoming.lower_bound(from); it != incoming.end(); ++it) {
    const IncomingKey& key = it.key();
    if (key.edge_type != edge_type || key.dst != dst) return;
    const MemKey entry_key = MemKey::edge(key.edge_type, key.src, key.dst);
    const MemEntry* entry = map.find(entry_key);
    if (entry) fn(*entry_key.as_edge(), *entry);
  }
}

class Memtable {
 public:
  // Puts the entry under `key`, replacing any entry there whatever its lsn (the order of calls
  // decides), and returns the replaced entry.
  std::optional<MemEntry> insert(MemKey key, std::uint64_t lsn, WalOp op,
                                 std::vector<IncomingKey>* deferred_incoming = nullptr);

  // A committed batch, in staging order, so the last write of a key wins.
  void apply(std::vector<StagedMemOp> ops, KeyOrderScratch* scratch = nullptr);

  const MemMap& map() const { return map_; }
  std::size_t entry_count() const { return map_.size(); }
  // Payload bytes plus a fixed measure per key (16 for a node, type length + 32 for an edge) and
  // 24 per entry; what a flush decision weighs, not an allocation count.
  std::uint64_t approx_bytes() const { return approx_bytes_; }

  // The copy a session publishes to its snapshots.
  MemMap view() const { return map_; }

 private:
  MemMap map_;
  std::uint64_t approx_bytes_ = 0;
};

}  // namespace korvel::storage
