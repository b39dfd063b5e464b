/*
 * Answers one node's edges by merging the in-memory writes first and then each covering table
 * whose bloom block does not rule the node out. A table is asked through its cached reader if
 * there is one, otherwise through a probe using ranged reads, and is fetched whole only when the
 * probe cannot answer. While a single table run is the whole result it is held apart from the
 * partner map, so that it can be returned without decoding its properties.
 */
#include "korvel/read/edge_first_lookup.h"

#include "korvel/core/profile.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/edge_run.h"
#include "korvel/read/edge_streams.h"
#include "korvel/read/edge_table_access.h"
#include "korvel/read/edge_table_cursor.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_probe.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::NodeId;
using core::StorageResult;

namespace {

// The state of one lookup, carried from table to table; what it refers to must outlive it. The
// separate run and the map are never both filled: the run is set only while the map is empty, and
// is emptied into the map before another table's edges are merged.
struct Lookup {
  const Snapshot& snapshot;
  std::string_view edge_type;
  const NodeId& node;
  EdgeDirection direction;
  bool with_properties;
  PartnerMap& map;
  // The first table's live edges when nothing else has been merged yet: taken as they are when no
  // other source adds to them, moved into `map` when one does. They stay an undecoded run until
  // the lookup goes on to another table.
  std::optional<EdgeAnswer> alone = std::nullopt;

  // Before another table is asked: the run's properties are decoded where a lookup that took
  // views at once would have decoded them, so a failure among them comes first as it would there.
  StorageResult<void> decode_alone() {
    // An earlier pass may already have turned the run into views, for example when the table after
    // it was then skipped by its bloom block.
    if (!alone || !std::holds_alternative<EdgeRun>(*alone)) return {};
    KORVEL_ASSIGN_OR_RETURN(std::vector<EdgeView> views, std::get<EdgeRun>(*alone).views());
    *alone = std::move(views);
    return {};
  }

  StorageResult<void> merge(table::EdgeLookup&& edges, std::optional<EdgeStreams>&& streams) {
    if (map.empty() && !alone) {
      // When no run is given, control falls through to the merge at the end, which relies on both
      // arguments still being intact.
      if (auto run = EdgeRun::of(edge_type, node, direction, std::move(edges), std::move(streams))) {
        alone = std::move(*run);
        return {};
      }
    }
    if (alone) {
      KORVEL_ASSIGN_OR_RETURN(std::vector<EdgeView> views, answer_views(std::move(*alone)));
      alone.reset();
      const bool out = direction == EdgeDirection::Out;
      for (EdgeView& view : views) {
        // The partner and lsn are copied out first because the view they belong to is moved away
        // in the same call that uses them.
        const NodeId partner = out ? view.dst : view.src;
        const std::uint64_t lsn = view.lsn;
        insert_newer_partner(map, partner, lsn, std::move(view));
      }
    }
    // The streams were decoded for this run alone, so their row 0 belongs to its first edge,
    // wherever the run starts in the table.
    return merge_table_edges(edge_type, node, direction, edges, streams ? &*streams : nullptr, 0, map);
  }

  // Through the table's opened reader.
  StorageResult<void> via_reader(const std::string& path, std::shared_ptr<const table::EdgeSstReader> reader) {
    auto found = reader->lookup(node);
    if (!found) return std::unexpected(std::move(found).error());
    // No run for the node is a success that adds nothing, so a separately held run stays as it is.
    if (!*found) return {};
    table::EdgeLookup& edges = **found;
    if (!with_properties) return merge(std::move(edges), std::nullopt);
    // The callback shares ownership of the reader, so the reader lives as long as the row source
    // that may still call it.
    const StreamRows rows = cursor_stream_rows(
        snapshot, path, [reader](std::string_view name) -> StorageResult<std::unique_ptr<table::StreamRowReader>> {
          KORVEL_ASSIGN_OR_RETURN(std::optional<table::StoredStream> stored, reader->property_stream(name));
          return whole_stream_rows(std::move(stored), reader->path());
        });
    // Only the run's own rows are asked for: a run starting at edge 40 with 3 partners needs 3
    // rows from row 40.
    KORVEL_ASSIGN_OR_RETURN(EdgeStreams streams, decode_edge_stream_rows(snapshot.manifest(), edge_type, rows,
                                                                         edges.first_edge, edges.partners.size()));
    return merge(std::move(edges), std::move(streams));
  }

  // The table opened for ranged reads, kept with its cursor so the next lookup need not read the
  // footer and fence index again.
  StorageResult<std::shared_ptr<const table::EdgeTableProbe>> probe_of(const std::string& path) {
    // There may be no cursor; the probe is then opened for this call only and the next lookup
    // opens it again.
    const std::shared_ptr<EdgeTableCursor> cursor = edge_table_cursor(snapshot, path);
    if (cursor) {
      if (auto kept = cursor->probe()) return kept;
    }
    KORVEL_ASSIGN_OR_RETURN(table::EdgeTableProbe opened,
                            table::EdgeTableProbe::open(snapshot.store().store, store::ObjectPath::from_text(path)));
    auto probe = std::make_shared<const table::EdgeTableProbe>(std::move(opened));
    if (cursor) {
      cursor->keep_probe(probe);
      settle_edge_table_cursor(snapshot, path, *cursor);
    }
    return probe;
  }

  StorageResult<void> table(const std::string& path) {
    // A snapshot may have no caches, and a miss here does not load the reader: both cases go on to
    // ranged reads.
    if (CacheSet* caches = snapshot.caches().get()) {
      if (auto cached = caches->edge_reader_get(ObjectKey{snapshot.store().identity, path}))
        return via_reader(path, std::move(cached));
    }
    KORVEL_ASSIGN_OR_RETURN(const std::shared_ptr<const table::EdgeTableProbe> probe, probe_of(path));
    const bool rows_wanted = with_properties && probe->has_property_streams();
    KORVEL_ASSIGN_OR_RETURN(table::EdgeProbeLookup found, probe->lookup(node, rows_wanted));
    using Outcome = table::EdgeProbeLookup::Outcome;
    if (found.outcome == Outcome::Absent) return {};
    // Nothing from the probe has been merged at this point, so the lookup can start over on the
    // whole table without entering an edge twice.
    if (found.outcome == Outcome::NeedsWholeTable) {
      KORVEL_ASSIGN_OR_RETURN(auto reader, fetch_edge_reader(snapshot, path));
      return via_reader(path, std::move(reader));
    }
    table::EdgeLookup& edges = found.edges;
    if (!with_properties) return merge(std::move(edges), std::nullopt);
    const StreamRows rows =
        cursor_stream_rows(snapshot, path, [probe](std::string_view name) { return probe->stream_rows(name); });
    KORVEL_ASSIGN_OR_RETURN(EdgeStreams streams, decode_edge_stream_rows(snapshot.manifest(), edge_type, rows,
                                                                         edges.first_edge, edges.partners.size()));
    return merge(std::move(edges), std::move(streams));
  }
};

}  // namespace

StorageResult<EdgeAnswer> edge_lookup_first_answer(const Snapshot& snapshot, std::string_view edge_type,
                                                   const NodeId& node, EdgeDirection direction, bool with_properties) {
  core::ScopedProfileSpan span("Snapshot::edge_lookup_first");
  PartnerMap map;
  // Once this puts anything in the map, no table run can be held apart, and the tables' edges are
  // merged straight into the map.
  KORVEL_TRY(merge_memtable_edges(snapshot, edge_type, node, direction, map, with_properties));
  Lookup lookup{snapshot, edge_type, node, direction, with_properties, map};
  const auto& ssts = snapshot.manifest().ssts_;
  for (std::uint64_t position : snapshot.sst_index().covering(edge_table_kind(direction), edge_type, node.bytes())) {
    const core::SstDescriptor& table = ssts[position];
    // This comes before the bloom probe, which can fail too, so that an error in the earlier run's
    // properties is reported first. It also means that only a run from the last covering table can
    // be returned undecoded: with tables A and B, a run from A is decoded before B is asked, even
    // if B's bloom block then rules the node out.
    KORVEL_TRY(lookup.decode_alone());
    KORVEL_ASSIGN_OR_RETURN(bool maybe, snapshot.probe_bloom_block(table, node.bytes()));
    if (!maybe) continue;
    KORVEL_TRY(lookup.table(snapshot.object_path_text(table.path_)));
  }
  // While a run is held apart the map is empty, so returning the run alone loses nothing.
  if (lookup.alone) return std::move(*lookup.alone);
  return live_views(std::move(map));
}

StorageResult<std::vector<EdgeView>> edge_lookup_first(const Snapshot& snapshot, std::string_view edge_type,
                                                       const NodeId& node, EdgeDirection direction,
                                                       bool with_properties) {
  KORVEL_ASSIGN_OR_RETURN(EdgeAnswer answer,
                          edge_lookup_first_answer(snapshot, edge_type, node, direction, with_properties));
  return answer_views(std::move(answer));
}

}  // namespace korvel::read
