// Edge lookups answered from the cached adjacency, with the memtable merged in.
#include <cstdlib>
#include <cstring>

#include "korvel/core/profile.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/adjacency_properties.h"
#include "korvel/read/cache_config.h"
#include "korvel/read/edge_first_lookup.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/edge_streams.h"
#include "korvel/read/edge_table_access.h"
#include "korvel/read/general_only.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::NodeId;
using core::StorageResult;

bool adjacency_switched_on() {
  // A query on the general operators only reads the edge tables themselves.
  if (general_only()) return false;
  const char* value = std::getenv(kAdjacencySwitch);
  return value == nullptr || std::strcmp(value, "0") != 0;
}

namespace {

// With `edges`, also the edges the key's tables hold (tombstones and replaced versions included).
AdjacencyKey adjacency_key(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction,
                           std::uint64_t* edges = nullptr) {
  AdjacencyKey key{snapshot.store().identity, snapshot.shared_prefix(), snapshot.manifest().version_,
                   std::string(edge_type), direction, {}};
  const auto& ssts = snapshot.manifest().ssts_;
  for (std::uint64_t position : snapshot.sst_index().group(edge_table_kind(direction), edge_type)) {
    key.tables += ssts[position].path_;
    key.tables += '\n';
    if (edges != nullptr) *edges += ssts[position].row_count_;
  }
  return key;
}

StorageResult<std::shared_ptr<const Csr>> adjacency_of(const Snapshot& snapshot, const AdjacencyKey& key) {
  return snapshot.adjacency_cache()->get_or_build(
      key, [&] { return build_adjacency(snapshot, key.edge_type, key.direction); });
}

}  // namespace

StorageResult<std::shared_ptr<const Csr>> cached_adjacency(const Snapshot& snapshot, std::string_view edge_type,
                                                           EdgeDirection direction) {
  return adjacency_of(snapshot, adjacency_key(snapshot, edge_type, direction));
}

StorageResult<std::vector<EdgeView>> edge_lookup_via_csr(const Snapshot& snapshot, std::string_view edge_type,
                                                         const NodeId& node, EdgeDirection direction,
                                                         bool with_properties) {
  KORVEL_ASSIGN_OR_RETURN(EdgeAnswer answer, edge_lookup_answer(snapshot, edge_type, node, direction, with_properties));
  return answer_views(std::move(answer));
}

namespace {

// The node's edges from `csr` with the memtable's merged in.
// `memtable_edges` clear: the memtable holds no edge of the type, so it is not searched.
StorageResult<std::vector<EdgeView>> csr_answer(const Snapshot& snapshot, const Csr& csr, std::string_view edge_type,
                                                const NodeId& node, EdgeDirection direction, bool with_properties,
                                                bool memtable_edges) {
  PartnerMap map;
  if (memtable_edges) KORVEL_TRY(merge_memtable_edges(snapshot, edge_type, node, direction, map, with_properties));
  const auto entries = csr.partners_of(node);
  if (!entries) return live_views(std::move(map));
  // Only the rows of the entries that will be returned are asked for, so that a lookup without
  // properties decodes nothing and one with properties no more than its node's rows.
  std::vector<std::uint64_t> wanted;
  if (with_properties) {
    for (std::size_t i = 0; i < entries->partners.size(); ++i)
      if (!entries->tombstones[i] && replaces(map, entries->partners[i], entries->lsns[i]))
        wanted.push_back(csr.row_of(entries->first_entry + i));
  }
  AdjacencyProperties stored(snapshot, csr, wanted);
  const bool out = direction == EdgeDirection::Out;
  auto view_of = [&](std::size_t i) -> StorageResult<EdgeView> {
    const NodeId& partner = entries->partners[i];
    EdgeView view{std::string(edge_type), out ? node : partner, out ? partner : node, {}, entries->lsns[i]};
    if (with_properties) {
      KORVEL_ASSIGN_OR_RETURN(view.properties, stored.of(csr.row_of(entries->first_entry + i)));
    }
    return view;
  };
  if (map.empty()) {
    // Nothing of the node in the memtable: the entries, ascending by partner and one per partner,
    // are the answer as they stand, less the tombstones.
    std::vector<EdgeView> views;
    views.reserve(entries->partners.size());
    for (std::size_t i = 0; i < entries->partners.size(); ++i) {
      if (entries->tombstones[i]) continue;
      KORVEL_ASSIGN_OR_RETURN(EdgeView view, view_of(i));
      views.push_back(std::move(view));
    }
    return views;
  }
  for (std::size_t i = 0; i < entries->partners.size(); ++i) {
    const NodeId& partner = entries->partners[i];
    const std::uint64_t lsn = entries->lsns[i];
    if (!replaces(map, partner, lsn)) continue;
    if (entries->tombstones[i]) {
      insert_newer_partner(map, partner, lsn, std::nullopt);
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(EdgeView view, view_of(i));
    insert_newer_partner(map, partner, lsn, std::move(view));
  }
  return live_views(std::move(map));
}

}  // namespace

StorageResult<EdgeAnswer> edge_lookup_answer(const Snapshot& snapshot, std::string_view edge_type, const NodeId& node,
                                             EdgeDirection direction, bool with_properties) {
  return AdjacencyReader(snapshot, edge_type, direction, with_properties).answer_of(node);
}

AdjacencyReader::AdjacencyReader(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction,
                                 bool with_properties)
    : snapshot_(snapshot), edge_type_(edge_type), direction_(direction), with_properties_(with_properties),
      adjacency_(adjacency_switched_on() && snapshot.adjacency_cache() != nullptr) {
  if (adjacency_) {
    std::uint64_t edges = 0;
    key_ = adjacency_key(snapshot, edge_type, direction, &edges);
    ranged_allowed_ = ranged_lookups_before_build(edges);
  }
}

StorageResult<EdgeAnswer> AdjacencyReader::answer_of(const NodeId& node) {
  if (!adjacency_) return edge_lookup_via_sst(snapshot_, edge_type_, node, direction_);
  core::ScopedProfileSpan span("Snapshot::edge_lookup_via_csr");
  if (!csr_) {
    // The first lookups after an open or a flush read only what the node needs of each table;
    // building the whole edge type for them, or decoding whole streams, would cost far more than
    // those few answers.
    if (snapshot_.adjacency_cache()->ranged_request(*key_, ranged_allowed_))
      return edge_lookup_first_answer(snapshot_, edge_type_, node, direction_, with_properties_);
    core::ScopedProfileSpan build_span("AdjacencyCache::get_or_build");
    KORVEL_ASSIGN_OR_RETURN(csr_, adjacency_of(snapshot_, *key_));
  }
  // The first answer searches the memtable as a lone lookup does; a reader asked again settles
  // once whether the memtable holds edges of the type at all.
  if (answered_ && !memtable_edges_) memtable_edges_ = snapshot_.memtable_has_edges_of(edge_type_);
  answered_ = true;
  KORVEL_ASSIGN_OR_RETURN(std::vector<EdgeView> views, csr_answer(snapshot_, *csr_, edge_type_, node, direction_,
                                                                  with_properties_, memtable_edges_.value_or(true)));
  return EdgeAnswer(std::move(views));
}

StorageResult<std::vector<EdgeView>> AdjacencyReader::edges_of(const NodeId& node) {
  KORVEL_ASSIGN_OR_RETURN(EdgeAnswer answer, answer_of(node));
  return answer_views(std::move(answer));
}

}  // namespace korvel::read
