/*
 * Merges all versions of an edge type's pairs in an ordered map and then keeps the live ones. Both
 * scan_edge_type and count_edges_of_type feed the memtable in first and the forward tables after
 * it, through insert_newer, which settles each pair by LSN. The scan stores whole views and the
 * count only a flag, but both keep tombstones in the map until the end so that these can hide
 * older versions. edge_types merges no versions and only gathers names from the schema, the
 * memtable and the table descriptors.
 */
#include "korvel/read/edge_scan.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "korvel/core/write_records.h"
#include "korvel/read/edge_streams.h"
#include "korvel/read/edge_table_access.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::NodeId;
using core::StorageError;
using core::StorageResult;

namespace {

using EdgePair = std::pair<NodeId, NodeId>;  // (src, dst)

template <class V>
struct Version {
  // The value also records deletion: an empty optional in the scan, false in the count.
  std::uint64_t lsn = 0;
  V value;
};

// Last write wins: only a strictly greater LSN replaces, so the version merged first stays on a tie.
template <class V>
void insert_newer(std::map<EdgePair, Version<V>>& map, const EdgePair& pair, std::uint64_t lsn, V value) {
  // A new pair gets a placeholder that the last line overwrites. For a known pair at LSN 9, an
  // arriving LSN 4 or 9 returns early, while LSN 10 replaces the value, whether either one is live
  // or a tombstone.
  auto [it, inserted] = map.try_emplace(pair, Version<V>{lsn, V{}});
  if (!inserted && it->second.lsn >= lsn) return;
  it->second = Version<V>{lsn, std::move(value)};
}

constexpr std::size_t kDeadlineEvery = 1024;

// The records of each forward table of the type, in group order, with the table's reader and path.
template <class Fn>
StorageResult<void> for_each_forward_table(const Snapshot& snapshot, std::string_view edge_type, Fn&& fn) {
  // Reader, records and path live only for the duration of one call of `fn`, so it must copy or
  // move out what it wants to keep. The first error, from the table or from `fn`, ends the walk.
  const auto& ssts = snapshot.manifest().ssts_;
  for (std::uint64_t position : snapshot.sst_index().group(core::SstKind::EdgesFwd, edge_type)) {
    const core::SstDescriptor& table = ssts[position];
    const std::string path = snapshot.object_path_text(table.path_);
    KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snapshot.fetch_object(table));
    auto reader = table::EdgeSstReader::open(std::move(bytes), path);
    if (!reader) return std::unexpected(std::move(reader).error());
    auto records = reader->read_all();
    if (!records) return std::unexpected(std::move(records).error());
    auto done = fn(*reader, *records, path);
    if (!done) return std::unexpected(std::move(done).error());
  }
  return {};
}

}  // namespace

StorageResult<std::vector<EdgeView>> scan_edge_type(const Snapshot& snapshot, std::string_view edge_type) {
  // An empty optional stands for a tombstone. It must be stored rather than skipped, or an older
  // live version from a table would take the pair's place.
  std::map<EdgePair, Version<std::optional<EdgeView>>> map;
  std::optional<StorageError> failure;
  snapshot.for_each_memtable_entry([&](const storage::MemKey& key, const storage::MemEntry& entry) {
    const auto* edge = key.as_edge();
    // The callback has no way to return an error, so the first one is parked in `failure` and the
    // remaining entries are passed over until the walk ends.
    if (failure || !edge || edge->edge_type != edge_type) return;
    std::optional<EdgeView> version;
    // An entry without a payload leaves `version` empty and so counts as a deletion.
    if (const base::Bytes* payload = entry.op.payload()) {
      auto record = core::EdgeWriteRecord::from_json(
          std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
      if (!record) {
        failure = StorageError(std::move(record).error());
        return;
      }
      version = EdgeView{std::string(edge_type), edge->src, edge->dst, std::move(record->properties_), entry.lsn};
    }
    insert_newer(map, {edge->src, edge->dst}, entry.lsn, std::move(version));
  });
  if (failure) return std::unexpected(std::move(*failure));

  // The names depend only on the manifest and the type, so one list serves all the tables.
  const std::vector<std::string> declared_names = declared_edge_property_names(snapshot.manifest(), edge_type);
  KORVEL_TRY(for_each_forward_table(
      snapshot, edge_type,
      [&](const table::EdgeSstReader& reader, const std::vector<table::EdgeSstEntry>& records,
          const std::string&) -> StorageResult<void> {
        // The property columns are decoded once per table, ahead of the loop, and then indexed by
        // record position.
        KORVEL_ASSIGN_OR_RETURN(std::optional<table::PropertyColumn> overflow,
                                reader.read_property_streams(kOverflowStream));
        KORVEL_ASSIGN_OR_RETURN(std::vector<NamedColumn> declared, decode_declared_streams(reader, declared_names));
        for (std::size_t i = 0; i < records.size(); ++i) {
          if (i % kDeadlineEvery == 0) KORVEL_TRY(check_read_deadline());
          // `i` is both the record's position and its row in the columns. Tombstones advance it
          // too, so skipping them in the count would give later edges the wrong properties.
          const table::EdgeSstEntry& r = records[i];
          std::optional<EdgeView> version;
          if (!r.tombstone) {
            KORVEL_ASSIGN_OR_RETURN(core::PropertyMap properties, edge_properties_at(overflow, declared, i));
            version = EdgeView{std::string(edge_type), r.key, r.partner, std::move(properties), r.lsn};
          }
          insert_newer(map, {r.key, r.partner}, r.lsn, std::move(version));
        }
        return {};
      }));

  // The map's key order already gives ascending (src, dst), so no sort is needed.
  std::vector<EdgeView> out;
  for (auto& [pair, version] : map)
    if (version.value) out.push_back(std::move(*version.value));
  return out;
}

StorageResult<std::uint64_t> count_edges_of_type(const Snapshot& snapshot, std::string_view edge_type) {
  // Only liveness is kept per pair, so payloads are never parsed and property streams never read.
  std::map<EdgePair, Version<bool>> map;
  snapshot.for_each_memtable_entry([&](const storage::MemKey& key, const storage::MemEntry& entry) {
    const auto* edge = key.as_edge();
    if (edge && edge->edge_type == edge_type)
      insert_newer(map, {edge->src, edge->dst}, entry.lsn, !entry.op.is_tombstone());
  });
  KORVEL_TRY(for_each_forward_table(
      snapshot, edge_type,
      [&](const table::EdgeSstReader&, const std::vector<table::EdgeSstEntry>& records,
          const std::string&) -> StorageResult<void> {
        for (std::size_t i = 0; i < records.size(); ++i) {
          if (i % kDeadlineEvery == 0) KORVEL_TRY(check_read_deadline());
          // A pair live at LSN 3 in one table and deleted at LSN 8 in another ends as false and
          // adds nothing to the total, whichever table comes first.
          insert_newer(map, {records[i].key, records[i].partner}, records[i].lsn, !records[i].tombstone);
        }
        return {};
      }));
  std::uint64_t live = 0;
  for (const auto& [pair, version] : map) live += version.value ? 1 : 0;
  return live;
}

std::vector<std::string> edge_types(const Snapshot& snapshot) {
  // The transparent comparator lets `contains` take a string_view, so a string is built only for a
  // type not yet in the set.
  std::set<std::string, std::less<>> names;
  for (const auto& [name, def] : snapshot.manifest().schema_.edge_types_) names.insert(name);
  // Staged entries count too: a write query sees the relationship types it has just created.
  snapshot.for_each_memtable_edge_type([&](std::string_view type) {
    if (!names.contains(type)) names.emplace(type);
  });
  // Inverse tables count as well as forward ones. Only descriptors are consulted, so a listed type
  // may turn out to have no live edge.
  for (const core::SstDescriptor& table : snapshot.manifest().ssts_)
    if (table.kind_ == core::SstKind::EdgesFwd || table.kind_ == core::SstKind::EdgesInv) names.insert(table.scope_);
  return {names.begin(), names.end()};
}

}  // namespace korvel::read
