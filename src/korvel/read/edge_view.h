// What an edge read returns, and the last-write-wins merge every edge read of one node shares.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/sst_descriptor.h"

namespace korvel::read {

// Out: the node is the source and partners are destinations (forward tables). In: the node is
// the destination and partners are sources (inverse tables).
enum class EdgeDirection : std::uint8_t { Out = 0, In = 1 };

inline core::SstKind edge_table_kind(EdgeDirection d) {
  return d == EdgeDirection::Out ? core::SstKind::EdgesFwd : core::SstKind::EdgesInv;
}

// One version of one edge, as read.
struct EdgeView {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  core::PropertyMap properties;
  std::uint64_t lsn = 0;
  friend bool operator==(const EdgeView&, const EdgeView&) = default;
};

// The versions of one node's edges by partner, ascending byte-wise. No view records a tombstone,
// which hides older versions and yields nothing.
struct PartnerVersion {
  std::uint64_t lsn = 0;
  std::optional<EdgeView> view;
};
using PartnerMap = std::map<core::NodeId, PartnerVersion>;

// Whether a version at `lsn` would replace what the map holds for `partner`: only a strictly
// greater LSN does, so among equal LSNs the source merged first stays.
inline bool replaces(const PartnerMap& map, const core::NodeId& partner, std::uint64_t lsn) {
  auto it = map.find(partner);
  return it == map.end() || it->second.lsn < lsn;
}

inline void insert_newer_partner(PartnerMap& map, const core::NodeId& partner, std::uint64_t lsn,
                                 std::optional<EdgeView> view) {
  auto [it, inserted] = map.try_emplace(partner, PartnerVersion{lsn, std::nullopt});
  if (!inserted && it->second.lsn >= lsn) return;
  it->second = PartnerVersion{lsn, std::move(view)};
}

// The live views, ascending by partner.
inline std::vector<EdgeView> live_views(PartnerMap&& map) {
  std::vector<EdgeView> out;
  out.reserve(map.size());
  for (auto& [partner, version] : map)
    if (version.view) out.push_back(std::move(*version.view));
  return out;
}

}  // namespace korvel::read
