#include "korvel/read/partner_list.h"

#include <algorithm>
#include <map>

#include "korvel/core/profile.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/edge_table_access.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::NodeId;
using core::StorageResult;

namespace {

struct Liveness {
  std::uint64_t lsn = 0;
  bool live = false;
};
using LivenessMap = std::map<NodeId, Liveness>;

void merge(LivenessMap& map, const NodeId& partner, std::uint64_t lsn, bool live) {
  auto [it, inserted] = map.try_emplace(partner, Liveness{lsn, live});
  if (!inserted && it->second.lsn < lsn) it->second = Liveness{lsn, live};
}

StorageResult<void> merge_tables(const Snapshot& snapshot, std::string_view edge_type, const NodeId& node,
                                 EdgeDirection direction, LivenessMap& map) {
  return for_each_edge_table_listing(snapshot, edge_type, node, direction,
                                     [&](const std::string&, const table::EdgeSstReader&, const table::EdgeLookup& edges) {
                                       for (std::size_t i = 0; i < edges.partners.size(); ++i)
                                         merge(map, edges.partners[i], edges.lsns[i], !edges.tombstones[i]);
                                       return StorageResult<void>{};
                                     });
}

}  // namespace

StorageResult<std::vector<NodeId>> sorted_partners(const Snapshot& snapshot, std::string_view edge_type,
                                                   const NodeId& node, EdgeDirection direction) {
  core::ScopedProfileSpan span("Snapshot::sorted_partners");
  LivenessMap map;
  const bool outgoing = direction == EdgeDirection::Out;
  auto visit = [&](const storage::MemKey::Edge& edge, const storage::MemEntry& entry) {
    merge(map, outgoing ? edge.dst : edge.src, entry.lsn, !entry.op.is_tombstone());
  };
  if (outgoing) snapshot.for_each_memtable_edge(edge_type, &node, visit);
  else snapshot.for_each_memtable_edge_into(edge_type, node, visit);
  if (adjacency_switched_on() && snapshot.adjacency_cache()) {
    KORVEL_ASSIGN_OR_RETURN(auto csr, cached_adjacency(snapshot, edge_type, direction));
    if (auto entries = csr->partners_of(node))
      for (std::size_t i = 0; i < entries->partners.size(); ++i)
        merge(map, entries->partners[i], entries->lsns[i], entries->tombstones[i] == 0);
  } else {
    KORVEL_TRY(merge_tables(snapshot, edge_type, node, direction, map));
  }
  std::vector<NodeId> out;
  out.reserve(map.size());
  for (const auto& [partner, version] : map)
    if (version.live) out.push_back(partner);
  return out;
}

StorageResult<bool> is_live_partner(const Snapshot& snapshot, std::string_view edge_type, const NodeId& node,
                                    const NodeId& partner, EdgeDirection direction) {
  // The newest version of the one pair, merged in the order sorted_partners merges: the memtable
  // first, then the tables, a later source replacing only on a strictly greater LSN.
  Liveness newest;
  bool seen = false;
  auto merge_one = [&](std::uint64_t lsn, bool live) {
    if (!seen || newest.lsn < lsn) newest = Liveness{lsn, live};
    seen = true;
  };
  const bool outgoing = direction == EdgeDirection::Out;
  auto visit = [&](const storage::MemKey::Edge& edge, const storage::MemEntry& entry) {
    if ((outgoing ? edge.dst : edge.src) == partner) merge_one(entry.lsn, !entry.op.is_tombstone());
  };
  if (outgoing) snapshot.for_each_memtable_edge(edge_type, &node, visit);
  else snapshot.for_each_memtable_edge_into(edge_type, node, visit);
  if (adjacency_switched_on() && snapshot.adjacency_cache()) {
    KORVEL_ASSIGN_OR_RETURN(auto csr, cached_adjacency(snapshot, edge_type, direction));
    if (auto entries = csr->partners_of(node)) {
      auto it = std::ranges::lower_bound(entries->partners, partner);
      if (it != entries->partners.end() && *it == partner) {
        const auto i = static_cast<std::size_t>(it - entries->partners.begin());
        merge_one(entries->lsns[i], entries->tombstones[i] == 0);
      }
    }
  } else {
    KORVEL_TRY(for_each_edge_table_listing(
        snapshot, edge_type, node, direction,
        [&](const std::string&, const table::EdgeSstReader&, const table::EdgeLookup& edges) {
          for (std::size_t i = 0; i < edges.partners.size(); ++i)
            if (edges.partners[i] == partner) merge_one(edges.lsns[i], !edges.tombstones[i]);
          return StorageResult<void>{};
        }));
  }
  return seen && newest.live;
}

}  // namespace korvel::read
