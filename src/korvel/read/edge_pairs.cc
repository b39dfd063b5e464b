/*
 * Lists the live pairs of an edge type by the cheapest route that still yields a sorted list
 * without duplicates. live_edge_pairs first tries a lone memtable, then a lone table, copying
 * pairs straight out while watching that they ascend. If the order breaks, that partial list is
 * dropped and the general route gathers versions from every source, sorts them and keeps the
 * newest per pair. sole_edge_table builds no list at all and hands over the opened table for the
 * caller to walk.
 */
#include "korvel/read/edge_pairs.h"

#include <algorithm>
#include <cstdint>

#include "korvel/read/read_deadline.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::NodeId;
using core::StorageResult;

namespace {

constexpr std::size_t kDeadlineEvery = 65536;

// One version of a pair; `order` is its position in merge order, which breaks ties between equal
// LSNs in favour of the version merged first.
struct PairVersion {
  NodeId src;
  NodeId dst;
  std::uint64_t lsn = 0;
  std::uint64_t order = 0;
  bool live = false;
};

// The comparison is strict, so a repeated pair fails just as a descending one does. Lists of zero
// or one version pass.
bool ascending_unique(const std::vector<PairVersion>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!(std::tie(v[i - 1].src, v[i - 1].dst) < std::tie(v[i].src, v[i].dst))) return false;
  }
  return true;
}

}  // namespace

StorageResult<std::vector<EdgePair>> live_edge_pairs(const Snapshot& snapshot, std::string_view edge_type) {
  const auto& ssts = snapshot.manifest().ssts_;
  const auto tables = snapshot.sst_index().group(core::SstKind::EdgesFwd, edge_type);
  // Only the memtable, each pair once in order: its live pairs as they are, without a merge.
  if (std::size(tables) == 0) {
    std::vector<EdgePair> out;
    bool ascending = true, first = true;
    std::pair<NodeId, NodeId> last;
    snapshot.for_each_memtable_edge(edge_type, nullptr, [&](const storage::MemKey::Edge& edge, const storage::MemEntry& entry) {
      // A pair met twice, say once committed and once staged, also clears the flag. `out` could
      // then hold both copies, or a pair that its other version deletes, so it must not be
      // returned.
      if (!first && !(last < std::pair(edge.src, edge.dst))) ascending = false;
      first = false;
      // Tombstones move `last` too, although they yield no pair: a tombstone followed by a live
      // version of the same pair must still force the merge.
      last = {edge.src, edge.dst};
      if (!entry.op.is_tombstone()) out.emplace_back(edge.src, edge.dst);
    });
    if (ascending) return out;
  }
  // An out-of-order memtable without tables arrives here as well. The walk starts again because
  // the shortcut kept no LSNs to merge by.
  std::vector<PairVersion> versions;
  std::uint32_t sources = 0;
  snapshot.for_each_memtable_edge(edge_type, nullptr, [&](const storage::MemKey::Edge& edge, const storage::MemEntry& entry) {
    // The size is read before the element is added, so `order` equals the version's index, and
    // memtable versions win over table versions of equal LSN.
    versions.push_back(PairVersion{edge.src, edge.dst, entry.lsn, versions.size(), !entry.op.is_tombstone()});
  });
  if (!versions.empty()) ++sources;
  // The committed and the staged walks each go in key order; a pair in both needs the merge below.
  if (!ascending_unique(versions)) ++sources;
  // The one source, in order: its live pairs as they are, straight from the table, without a merge.
  if (sources == 0 && std::size(tables) == 1) {
    KORVEL_TRY(check_read_deadline());
    KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snapshot.fetch_object(ssts[tables.front()]));
    auto reader = table::EdgeSstReader::open(std::move(bytes), snapshot.object_path_text(ssts[tables.front()].path_));
    if (!reader) return std::unexpected(std::move(reader).error());
    std::vector<EdgePair> out;
    out.reserve(reader->edge_count());
    bool ascending = true, first = true;
    // The same order check as for the memtable, on (key, partner). If it fails, the loop below
    // fetches this table again and goes through the sort.
    table::EdgeSstEntry last;
    auto walked = reader->for_each_entry([&](const table::EdgeSstEntry& r) {
      if (!first && !(std::tie(last.key, last.partner) < std::tie(r.key, r.partner))) ascending = false;
      first = false;
      last = r;
      if (!r.tombstone) out.emplace_back(r.key, r.partner);
    });
    if (!walked) return std::unexpected(std::move(walked).error());
    KORVEL_TRY(check_read_deadline());
    if (ascending) return out;
  }
  for (std::uint64_t position : tables) {
    KORVEL_TRY(check_read_deadline());
    KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snapshot.fetch_object(ssts[position]));
    auto reader = table::EdgeSstReader::open(std::move(bytes), snapshot.object_path_text(ssts[position].path_));
    if (!reader) return std::unexpected(std::move(reader).error());
    auto records = reader->read_all();
    if (!records) return std::unexpected(std::move(records).error());
    // An empty table does not count as a source, so a single ordered source beside it still skips
    // the sort.
    if (records->empty()) continue;
    ++sources;
    versions.reserve(versions.size() + records->size());
    for (std::size_t i = 0; i < records->size(); ++i) {
      if (i % kDeadlineEvery == 0) KORVEL_TRY(check_read_deadline());
      const table::EdgeSstEntry& r = (*records)[i];
      versions.push_back(PairVersion{r.key, r.partner, r.lsn, versions.size(), !r.tombstone});
    }
  }
  // Several sources, or one out of order: newest version of each pair first, then keep one per pair.
  if (sources > 1 || !ascending_unique(versions)) {
    // With a live version at LSN 5 and a tombstone at LSN 7 for one pair, the tombstone sorts
    // first and is the one kept below.
    std::sort(versions.begin(), versions.end(), [](const PairVersion& a, const PairVersion& b) {
      if (a.src != b.src) return a.src < b.src;
      if (a.dst != b.dst) return a.dst < b.dst;
      if (a.lsn != b.lsn) return a.lsn > b.lsn;
      return a.order < b.order;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < versions.size(); ++i) {
      // Equal pairs are neighbours after the sort, so comparing with the last kept version is
      // enough to drop the older ones.
      if (kept > 0 && versions[kept - 1].src == versions[i].src && versions[kept - 1].dst == versions[i].dst) continue;
      versions[kept++] = versions[i];
    }
    versions.resize(kept);
  }
  // Tombstones may go only now. Dropped before the merge, they would let an older live version of
  // their pair reappear.
  std::vector<EdgePair> out;
  out.reserve(versions.size());
  for (const PairVersion& v : versions)
    if (v.live) out.emplace_back(v.src, v.dst);
  return out;
}

StorageResult<std::optional<table::EdgeSstReader>> sole_edge_table(const Snapshot& snapshot, std::string_view edge_type) {
  const auto tables = snapshot.sst_index().group(core::SstKind::EdgesFwd, edge_type);
  if (std::size(tables) != 1) return std::nullopt;
  bool memtable = false;
  // Any entry of the type disqualifies the table, tombstones included, since one could delete an
  // edge the table holds. Testing this first saves a fetch that would be wasted.
  snapshot.for_each_memtable_edge(edge_type, nullptr, [&](const storage::MemKey::Edge&, const storage::MemEntry&) {
    memtable = true;
  });
  if (memtable) return std::nullopt;
  KORVEL_TRY(check_read_deadline());
  const core::SstDescriptor& table = snapshot.manifest().ssts_[tables.front()];
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snapshot.fetch_object(table));
  auto reader = table::EdgeSstReader::open(std::move(bytes), snapshot.object_path_text(table.path_));
  if (!reader) return std::unexpected(std::move(reader).error());
  // The mere presence of a tombstone section is enough to decline, so no record has to be read to
  // decide.
  if (std::ranges::any_of(reader->sections(), [](const table::SectionEntry& e) { return e.kind == table::kSectionTombstones; }))
    return std::nullopt;
  return std::optional<table::EdgeSstReader>(std::move(*reader));
}

}  // namespace korvel::read
