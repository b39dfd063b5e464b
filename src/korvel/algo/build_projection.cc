// Filling a projection from a snapshot: nodes first (label scans, or every live node merged from
// the memtable and the node tables by LSN), then the edges of each selected type.
#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "korvel/algo/projected_edges.h"
#include "korvel/base/parallel_for.h"
#include "korvel/algo/projection.h"
#include "korvel/read/edge_scan.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/node_scan.h"
#include "korvel/table/node_scan_batches.h"
#include "korvel/table/node_schema.h"

namespace korvel::algo {
namespace {

using core::NodeId;

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::vector<std::string> known_labels(const read::Snapshot& snapshot) {
  std::set<std::string> known;
  for (const auto& [name, def] : snapshot.manifest().schema_.labels_) known.insert(name);
  for (const auto& name : snapshot.label_dict()) known.insert(name);
  for (const auto& table : snapshot.manifest().ssts_)
    if (table.kind_ == core::SstKind::Nodes && !table.scope_.empty()) known.insert(table.scope_);
  return {known.begin(), known.end()};
}

// Node versions in merge order (the memtable, then the tables in index order); the winner of an
// id is its first version of greatest LSN.
struct Version {
  NodeId id;
  std::uint64_t lsn;
  bool live;
};
using Versions = std::vector<Version>;

// The live ids, ascending. One table alone is already ascending with each id once; otherwise a
// stable sort keeps the merge order within each id's run.
std::vector<NodeId> live_ids(Versions& versions) {
  auto before = [](const Version& a, const Version& b) { return a.id < b.id; };
  bool ascending = true;
  for (std::size_t i = 1; i < versions.size() && ascending; ++i) ascending = before(versions[i - 1], versions[i]);
  if (!ascending) std::stable_sort(versions.begin(), versions.end(), before);
  std::vector<NodeId> out;
  out.reserve(versions.size());
  for (std::size_t run = 0; run < versions.size();) {
    std::size_t winner = run, next = run + 1;
    for (; next < versions.size() && versions[next].id == versions[run].id; ++next)
      if (versions[next].lsn > versions[winner].lsn) winner = next;
    if (versions[winner].live) out.push_back(versions[winner].id);
    run = next;
  }
  return out;
}

core::StorageResult<void> invariant(const char* what) {
  return std::unexpected(core::StorageError::invariant(what));
}

// Only the engine columns node_id, tombstone and lsn of each batch are read.
core::StorageResult<void> merge_batch(const arrow::RecordBatch& batch, Versions& versions) {
  auto id_column = batch.GetColumnByName(std::string(table::kNodeIdColumn));
  if (!id_column || id_column->type_id() != arrow::Type::FIXED_SIZE_BINARY) return invariant("node_id column missing");
  auto tomb_column = batch.GetColumnByName(std::string(table::kTombstoneColumn));
  if (!tomb_column || tomb_column->type_id() != arrow::Type::BOOL) return invariant("tombstone column missing");
  auto lsn_column = batch.GetColumnByName(std::string(table::kLsnColumn));
  if (!lsn_column || lsn_column->type_id() != arrow::Type::UINT64) return invariant("lsn column missing");
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*id_column);
  const auto& tombs = static_cast<const arrow::BooleanArray&>(*tomb_column);
  const auto& lsns = static_cast<const arrow::UInt64Array&>(*lsn_column);
  if (ids.byte_width() != 16) return invariant("node_id row length != 16");
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
    const auto* bytes = ids.GetValue(row);
    const NodeId id = NodeId::from_bytes(std::span<const std::uint8_t, 16>(bytes, 16));
    versions.push_back(Version{id, lsns.Value(row), !tombs.Value(row)});
  }
  return {};
}

core::StorageResult<void> add_live_nodes(const read::Snapshot& snapshot, ProjectionBuilder& builder) {
  Versions versions;
  snapshot.for_each_memtable_node([&](const NodeId& id, const storage::MemEntry& entry) {
    versions.push_back(Version{id, entry.lsn, !entry.op.is_tombstone()});
  });
  const auto& ssts = snapshot.manifest().ssts_;
  const std::optional<std::vector<std::string>> engine_columns_only{std::vector<std::string>{}};
  for (std::uint64_t position : snapshot.sst_index().all_node_ssts()) {
    const core::SstDescriptor& table = ssts[position];
    KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snapshot.fetch_object(table));
    KORVEL_ASSIGN_OR_RETURN(table::OpenedNodeSst opened,
                            table::open_node_sst(snapshot.label_def_for_scope(table.scope_), std::move(bytes),
                                                 snapshot.object_path_text(table.path_)));
    KORVEL_ASSIGN_OR_RETURN(table::NodeSstBatchReader reader,
                            table::NodeSstBatchReader::open(opened, {}, engine_columns_only));
    // A passed deadline stops the read before the next batch is decoded, not after the table.
    for (;;) {
      KORVEL_TRY(read::check_read_deadline());
      KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, reader.next());
      if (!batch) break;
      KORVEL_TRY(merge_batch(*batch, versions));
    }
  }
  const std::vector<NodeId> ids = live_ids(versions);
  versions = {};
  builder.reserve(ids.size(), 0);
  for (const NodeId& id : ids) builder.add_node(id);
  return {};
}

Result<void> add_nodes(const read::Snapshot& snapshot, const ProjectionOptions& options, ProjectionBuilder& builder) {
  if (!options.labels) {
    auto added = add_live_nodes(snapshot, builder);
    if (!added) return std::unexpected(AlgoError::from_storage(std::move(added).error()));
    return {};
  }
  const std::vector<std::string> known = known_labels(snapshot);
  for (const auto& label : *options.labels)
    if (!std::binary_search(known.begin(), known.end(), label))
      return std::unexpected(AlgoError::argument(
          fmt::format("unknown label `{}` in algo projection (known: {})", label, join(known))));
  for (const auto& label : *options.labels) {
    auto scanned = snapshot.scan_label(std::optional<std::string_view>(label), std::nullopt, {});
    if (!scanned) return std::unexpected(AlgoError::from_storage(std::move(scanned).error()));
    for (const auto& node : *scanned) builder.add_node(node.id);
  }
  return {};
}

// With labels an edge is kept only when both ends are among the nodes read; without, an end not
// yet a node (a deleted node whose edge lives on) is added in the order the oriented edge names
// its ends: the source first, but the destination first when the edge is reversed. Edges come
// sorted by source, so the source's lookup is made once per run.
void add_edges(const std::vector<ProjectedEdge>& edges, std::uint32_t type, const ProjectionOptions& options,
               ProjectionBuilder& builder) {
  const bool filtered = options.labels.has_value();
  const GraphProjection& graph = builder.nodes_so_far();
  const std::uint64_t per_edge = options.direction == Direction::Undirected ? 2 : 1;
  builder.reserve(graph.node_count(), builder.pending_edges() + edges.size() * per_edge);
  // Ends that are nodes already are looked up on the compute pool; only the others are added, one
  // at a time and in edge order, so the node order is the one a single pass gives.
  constexpr std::uint64_t kMissing = ~std::uint64_t{0};
  std::vector<std::uint64_t> src_found(edges.size()), dst_found(edges.size());
  // Edges come sorted by source: a source is looked up once per run. The destinations' slots are
  // fetched a few edges ahead.
  constexpr std::size_t kAhead = 16;
  base::parallel_for(edges.size(), 1 << 16, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      if (i + kAhead < last) graph.prefetch_index_of(edges[i + kAhead].dst);
      src_found[i] = i > first && edges[i].src == edges[i - 1].src ? src_found[i - 1]
                                                                    : graph.index_of(edges[i].src).value_or(kMissing);
      dst_found[i] = graph.index_of(edges[i].dst).value_or(kMissing);
    }
  });
  auto position = [&](const NodeId& id, std::uint64_t found) -> std::optional<std::uint64_t> {
    if (found != kMissing) return found;
    if (filtered) return std::nullopt;
    return builder.add_node(id);
  };
  std::optional<NodeId> last_src;
  std::optional<std::uint64_t> src_at;
  const bool destination_first = options.direction == Direction::Reverse;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const ProjectedEdge& e = edges[i];
    std::optional<std::uint64_t> dst_at;
    if (destination_first) dst_at = position(e.dst, dst_found[i]);
    if (!last_src || *last_src != e.src) {
      last_src = e.src;
      src_at = position(e.src, src_found[i]);
    }
    if (!src_at) continue;
    if (!destination_first) dst_at = position(e.dst, dst_found[i]);
    if (!dst_at) continue;
    switch (options.direction) {
      case Direction::Natural:
        builder.add_edge_at(*src_at, *dst_at, e.weight, type);
        break;
      case Direction::Reverse:
        builder.add_edge_at(*dst_at, *src_at, e.weight, type);
        break;
      case Direction::Undirected:
        builder.add_edge_at(*src_at, *dst_at, e.weight, type);
        if (*src_at != *dst_at) builder.add_edge_at(*dst_at, *src_at, e.weight, type);
        break;
    }
  }
}

}  // namespace

Result<GraphProjection> build_projection(const read::Snapshot& snapshot, const ProjectionOptions& options) {
  ProjectionBuilder builder;
  KORVEL_TRY(add_nodes(snapshot, options, builder));

  const std::vector<std::string> known_types = read::edge_types(snapshot);
  std::vector<std::string> types;
  if (options.edge_types) {
    for (const auto& type : *options.edge_types)
      if (!std::binary_search(known_types.begin(), known_types.end(), type))
        return std::unexpected(AlgoError::argument(
            fmt::format("unknown edge type `{}` in algo projection (known: {})", type, join(known_types))));
    types = *options.edge_types;
  } else {
    types = known_types;
  }

  builder.end_node_phase(types);
  for (std::uint32_t t = 0; t < types.size(); ++t) {
    auto edges = read_projected_edges(snapshot, types[t]);
    if (!edges) return std::unexpected(AlgoError::from_storage(std::move(edges).error()));
    add_edges(*edges, t, options, builder);
  }
  return std::move(builder).finish(options.direction);
}

}  // namespace korvel::algo
