/*
 * Walks the edge tables that list one node and hands each to a visitor. The index narrows the
 * tables by kind, type and key range, then the bloom side-car is probed before the open, so a
 * table it rules out is never fetched here. What is left is opened through fetch_edge_reader,
 * which shares readers by store and path.
 */
#include "korvel/read/edge_table_access.h"

#include "korvel/core/profile.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::StorageError;
using core::StorageResult;

StorageResult<std::shared_ptr<const table::EdgeSstReader>> fetch_edge_reader(const Snapshot& snapshot,
                                                                             const std::string& path) {
  core::ScopedProfileSpan span("Snapshot::fetch_edge_reader");
  CacheSet* caches = snapshot.caches().get();
  const ObjectKey key{snapshot.store().identity, path};
  if (caches) {
    if (auto hit = caches->edge_reader_get(key)) {
      { core::ScopedProfileSpan hit_span("Snapshot::fetch_edge_reader.hit"); }
      return hit;
    }
  }
  core::ScopedProfileSpan miss("Snapshot::fetch_edge_reader.miss");
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snapshot.fetch_object_bytes(path));
  auto opened = table::EdgeSstReader::open(std::move(bytes), path);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto reader = std::make_shared<const table::EdgeSstReader>(std::move(*opened));
  // No lock spans the cache lookup and this insert, so two threads that miss on one path may each
  // open the table.
  if (caches) caches->edge_reader_insert(key, reader);
  return reader;
}

StorageResult<void> for_each_edge_table_listing(const Snapshot& snapshot, std::string_view edge_type,
                                                const core::NodeId& node, EdgeDirection direction,
                                                const EdgeTableVisit& visit) {
  const auto& ssts = snapshot.manifest().ssts_;
  for (std::uint64_t position : snapshot.sst_index().covering(edge_table_kind(direction), edge_type, node.bytes())) {
    const core::SstDescriptor& table = ssts[position];
    KORVEL_ASSIGN_OR_RETURN(bool maybe, snapshot.probe_bloom_sidecar(table, node.bytes()));
    if (!maybe) continue;
    const std::string path = snapshot.object_path_text(table.path_);
    KORVEL_ASSIGN_OR_RETURN(auto reader, fetch_edge_reader(snapshot, path));
    auto found = reader->lookup(node);
    if (!found) return std::unexpected(std::move(found).error());
    // A bloom filter can let through a node the table lacks, so an empty lookup is normal and
    // skips the table.
    if (!*found) continue;
    // `reader` and `found` are locals of this turn of the loop, so a visitor must copy whatever it
    // keeps past its return.
    KORVEL_TRY(visit(path, *reader, **found));
  }
  return {};
}

}  // namespace korvel::read
