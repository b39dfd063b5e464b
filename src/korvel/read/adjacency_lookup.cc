// Edge lookups answered from the cached adjacency, with the memtable merged in.
#include <cstdlib>
#include <cstring>

#include "korvel/core/profile.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/cache_config.h"
#include "korvel/read/edge_first_lookup.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/edge_streams.h"
#include "korvel/read/edge_table_access.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::NodeId;
using core::StorageResult;

bool adjacency_switched_on() {
  const char* value = std::getenv(kAdjacencySwitch);
  return value == nullptr || std::strcmp(value, "0") != 0;
}

namespace {

// The decoded streams of the Csr's tables, fetched once per table per lookup.
class StoredProperties {
 public:
  StoredProperties(const Snapshot& snapshot, const Csr& csr) : snapshot_(snapshot), csr_(csr) {
    streams_.resize(csr.table_paths.size());
  }

  StorageResult<core::PropertyMap> of(std::uint64_t row) {
    const auto [t, table_row] = csr_.origin(row);
    if (!streams_[t]) {
      const std::string& path = csr_.table_paths[t];
      KORVEL_ASSIGN_OR_RETURN(auto reader, fetch_edge_reader(snapshot_, path));
      KORVEL_ASSIGN_OR_RETURN(streams_[t], fetch_edge_streams(snapshot_, path, csr_.edge_type, *reader));
    }
    return streams_[t]->properties_of(table_row);
  }

 private:
  const Snapshot& snapshot_;
  const Csr& csr_;
  std::vector<std::shared_ptr<const EdgeStreams>> streams_;
};

AdjacencyKey adjacency_key(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction) {
  AdjacencyKey key{snapshot.store().identity, snapshot.shared_prefix(), snapshot.manifest().version_,
                   std::string(edge_type), direction, {}};
  const auto& ssts = snapshot.manifest().ssts_;
  for (std::uint64_t position : snapshot.sst_index().group(edge_table_kind(direction), edge_type)) {
    key.tables += ssts[position].path_;
    key.tables += '\n';
  }
  return key;
}

}  // namespace

StorageResult<std::shared_ptr<const Csr>> cached_adjacency(const Snapshot& snapshot, std::string_view edge_type,
                                                           EdgeDirection direction) {
  return snapshot.adjacency_cache()->get_or_build(adjacency_key(snapshot, edge_type, direction),
                                                  [&] { return build_adjacency(snapshot, edge_type, direction); });
}

StorageResult<std::vector<EdgeView>> edge_lookup_via_csr(const Snapshot& snapshot, std::string_view edge_type,
                                                         const NodeId& node, EdgeDirection direction,
                                                         bool with_properties) {
  if (!adjacency_switched_on() || !snapshot.adjacency_cache())
    return edge_lookup_via_sst(snapshot, edge_type, node, direction);
  core::ScopedProfileSpan span("Snapshot::edge_lookup_via_csr");
  // The first lookup after an open or a flush reads only what the node needs of each table;
  // building the whole edge type for it, or decoding whole streams, would cost far more than the
  // one answer.
  if (with_properties &&
      snapshot.adjacency_cache()->first_request(adjacency_key(snapshot, edge_type, direction)))
    return edge_lookup_first(snapshot, edge_type, node, direction, /*with_properties=*/true);
  std::shared_ptr<const Csr> csr;
  {
    core::ScopedProfileSpan build_span("AdjacencyCache::get_or_build");
    KORVEL_ASSIGN_OR_RETURN(csr, cached_adjacency(snapshot, edge_type, direction));
  }
  PartnerMap map;
  KORVEL_TRY(merge_memtable_edges(snapshot, edge_type, node, direction, map));
  const auto entries = csr->partners_of(node);
  if (!entries) return live_views(std::move(map));
  StoredProperties stored(snapshot, *csr);
  const bool out = direction == EdgeDirection::Out;
  for (std::size_t i = 0; i < entries->partners.size(); ++i) {
    const NodeId& partner = entries->partners[i];
    const std::uint64_t lsn = entries->lsns[i];
    if (!replaces(map, partner, lsn)) continue;
    if (entries->tombstones[i]) {
      insert_newer_partner(map, partner, lsn, std::nullopt);
      continue;
    }
    EdgeView view{std::string(edge_type), out ? node : partner, out ? partner : node, {}, lsn};
    if (with_properties) {
      KORVEL_ASSIGN_OR_RETURN(view.properties, stored.of(entries->rows[i]));
    }
    insert_newer_partner(map, partner, lsn, std::move(view));
  }
  return live_views(std::move(map));
}

}  // namespace korvel::read
