/*
 * Lists a node's live partners, or tests a single one, by merging the versions of its edges from
 * the memtable and then from either the cached adjacency or the edge tables. The greatest LSN
 * decides each partner, and tombstones take part in the merge until the end, where they are
 * filtered out. Both entry points must visit the sources in the same order, because on equal LSNs
 * the version met first stays.
 */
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

// A deleted partner keeps its entry with live false; without it, an older live version met later
// would bring the edge back.
struct Liveness {
  std::uint64_t lsn = 0;
  bool live = false;
};
using LivenessMap = std::map<NodeId, Liveness>;

// A tombstone at LSN 7 followed by a live version at LSN 5 stays dead, as 7 < 5 is false; a live
// version at LSN 8 would replace it.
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

// The switch is read once here, so one reader keeps to the same kind of source for all its lists,
// even if the setting changes meanwhile. The snapshot is held by pointer and must outlive the
// reader.
SortedPartnerReader::SortedPartnerReader(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction)
    : snapshot_(&snapshot), edge_type_(edge_type), direction_(direction),
      adjacency_(adjacency_switched_on() && snapshot.adjacency_cache() != nullptr) {}
SortedPartnerReader::~SortedPartnerReader() = default;
SortedPartnerReader::SortedPartnerReader(SortedPartnerReader&&) noexcept = default;

StorageResult<std::vector<NodeId>> SortedPartnerReader::of(const NodeId& node) {
  core::ScopedProfileSpan span("Snapshot::sorted_partners");
  LivenessMap map;
  const bool outgoing = direction_ == EdgeDirection::Out;
  // The partner is the far end of the edge: the destination when walking out of the node, the
  // source when walking into it.
  auto visit = [&](const storage::MemKey::Edge& edge, const storage::MemEntry& entry) {
    merge(map, outgoing ? edge.dst : edge.src, entry.lsn, !entry.op.is_tombstone());
  };
  if (outgoing) snapshot_->for_each_memtable_edge(edge_type_, &node, visit);
  else snapshot_->for_each_memtable_edge_into(edge_type_, node, visit);
  if (!adjacency_) {
    KORVEL_TRY(merge_tables(*snapshot_, edge_type_, node, direction_, map));
  } else {
    // Loaded at the first call that needs it, so constructing a reader cannot fail and costs no
    // adjacency lookup.
    if (!csr_) {
      KORVEL_ASSIGN_OR_RETURN(csr_, cached_adjacency(*snapshot_, edge_type_, direction_));
    }
    const auto entries = csr_->partners_of(node);
    // A memtable tombstone also makes the map non-empty, so a deletion not yet in the adjacency
    // takes the merging path below.
    if (map.empty()) {
      // Nothing of the node in the memtable: the entries, ascending by partner and one per
      // partner, are the list as they stand, less the tombstones.
      std::vector<NodeId> out;
      if (!entries) return out;
      out.reserve(entries->partners.size());
      for (std::size_t i = 0; i < entries->partners.size(); ++i)
        if (entries->tombstones[i] == 0) out.push_back(entries->partners[i]);
      return out;
    }
    if (entries)
      for (std::size_t i = 0; i < entries->partners.size(); ++i)
        merge(map, entries->partners[i], entries->lsns[i], entries->tombstones[i] == 0);
  }
  // The map iterates in ascending id order with one entry per partner, which gives the sorted,
  // distinct list without another sort; the reserved size also counts tombstones.
  std::vector<NodeId> out;
  out.reserve(map.size());
  for (const auto& [partner, version] : map)
    if (version.live) out.push_back(partner);
  return out;
}

StorageResult<std::vector<NodeId>> sorted_partners(const Snapshot& snapshot, std::string_view edge_type,
                                                   const NodeId& node, EdgeDirection direction) {
  return SortedPartnerReader(snapshot, edge_type, direction).of(node);
}

StorageResult<bool> is_live_partner(const Snapshot& snapshot, std::string_view edge_type, const NodeId& node,
                                    const NodeId& partner, EdgeDirection direction) {
  // The newest version of the one pair, merged in the order sorted_partners merges: the memtable
  // first, then the tables, a later source replacing only on a strictly greater LSN.
  Liveness newest;
  // Tells "nothing met yet" from a version at LSN 0, which the strict comparison with the default
  // LSN 0 would otherwise drop.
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
      // The binary search relies on the partners being ascending. It stops at the first id not
      // less than the one sought, so equality must still be checked: seeking 5 in 3, 6 lands on 6.
      auto it = std::ranges::lower_bound(entries->partners, partner);
      if (it != entries->partners.end() && *it == partner) {
        // The position found in partners also indexes lsns and tombstones, which run parallel to
        // it.
        const auto i = static_cast<std::size_t>(it - entries->partners.begin());
        merge_one(entries->lsns[i], entries->tombstones[i] == 0);
      }
    }
  } else {
    // Each listing is scanned to its end, so this path needs neither sorted nor distinct partners;
    // merge_one keeps the newest match across the tables.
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
