/*
 * Collects a node's edges of one type and direction into a map by partner, from the in-memory
 * writes and then from the tables, and turns the map into the live edges at the end. Deletions are
 * entered as empty values instead of being skipped, so that they can compete by lsn with an edge
 * to the same partner from another source. The merge of a table's run works with streams of the
 * whole table as well as with streams of that run alone.
 */
#include "korvel/read/edge_lookup.h"

#include "korvel/core/profile.h"
#include "korvel/core/write_records.h"
#include "korvel/read/edge_streams.h"
#include "korvel/read/edge_table_access.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::NodeId;
using core::StorageError;
using core::StorageResult;

StorageResult<void> merge_memtable_edges(const Snapshot& snapshot, std::string_view edge_type, const NodeId& node,
                                         EdgeDirection direction, PartnerMap& map, bool with_properties) {
  std::optional<StorageError> failure;
  auto visit = [&](const storage::MemKey::Edge& edge, const storage::MemEntry& entry) {
    // The visitor has no way to stop the walk, so after the first unreadable record it passes over
    // the remaining entries, and the failure is returned once the walk ends.
    if (failure) return;
    const NodeId& partner = direction == EdgeDirection::Out ? edge.dst : edge.src;
    const base::Bytes* payload = entry.op.payload();
    // An entry without a payload is a deletion.
    if (!payload) {
      insert_newer_partner(map, partner, entry.lsn, std::nullopt);
      return;
    }
    // The payload is not parsed when properties are not wanted, so a record that cannot be read
    // causes no failure here and its edge is still entered.
    if (!with_properties) {
      insert_newer_partner(map, partner, entry.lsn, EdgeView{std::string(edge_type), edge.src, edge.dst, {}, entry.lsn});
      return;
    }
    auto record = core::EdgeWriteRecord::from_json(
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!record) {
      failure = StorageError(std::move(record).error());
      return;
    }
    insert_newer_partner(map, partner, entry.lsn,
                         EdgeView{std::string(edge_type), edge.src, edge.dst, std::move(record->properties_), entry.lsn});
  };
  if (direction == EdgeDirection::Out) snapshot.for_each_memtable_edge(edge_type, &node, visit);
  else snapshot.for_each_memtable_edge_into(edge_type, node, visit);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

StorageResult<std::vector<EdgeView>> edge_lookup_via_sst(const Snapshot& snapshot, std::string_view edge_type,
                                                         const NodeId& node, EdgeDirection direction) {
  core::ScopedProfileSpan span("Snapshot::edge_lookup_via_sst");
  PartnerMap map;
  KORVEL_TRY(merge_memtable_edges(snapshot, edge_type, node, direction, map));
  KORVEL_TRY(for_each_edge_table_listing(
      snapshot, edge_type, node, direction,
      [&](const std::string& path, const table::EdgeSstReader& reader, const table::EdgeLookup& edges) -> StorageResult<void> {
        KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeStreams> streams,
                                fetch_edge_streams(snapshot, path, edge_type, reader));
        // These streams cover the whole table, so the run's rows begin at its first edge and not
        // at 0.
        return merge_table_edges(edge_type, node, direction, edges, streams.get(), edges.first_edge, map);
      }));
  return live_views(std::move(map));
}

StorageResult<void> merge_table_edges(std::string_view edge_type, const NodeId& node, EdgeDirection direction,
                                      const table::EdgeLookup& edges, const EdgeStreams* streams,
                                      std::uint64_t first_row, PartnerMap& map) {
  const bool out = direction == EdgeDirection::Out;
  for (std::size_t i = 0; i < edges.partners.size(); ++i) {
    const NodeId& partner = edges.partners[i];
    if (edges.tombstones[i]) {
      insert_newer_partner(map, partner, edges.lsns[i], std::nullopt);
      continue;
    }
    core::PropertyMap properties;
    if (streams) {
      // The row is counted from where the given streams start: for the third edge (i = 2) of a run
      // beginning at edge 40, that is row 42 in whole-table streams and row 2 in streams decoded
      // for the run alone. Without streams the edge is entered with empty properties.
      KORVEL_ASSIGN_OR_RETURN(properties, streams->properties_of(first_row + i));
    }
    insert_newer_partner(map, partner, edges.lsns[i],
                         EdgeView{std::string(edge_type), out ? node : partner, out ? partner : node,
                                  std::move(properties), edges.lsns[i]});
  }
  return {};
}

}  // namespace korvel::read
