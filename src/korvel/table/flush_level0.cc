// The level-0 file set of one flush: at most one node table holding every node, then a forward
// and an inverse edge table per edge type in ascending name order. Uploads start once nothing but
// the last table can fail to build, and everything is uploaded before the manifest names it.
#include <arrow/memory_pool.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "korvel/base/free_memory.h"
#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"
#include "korvel/storage/flush_file_names.h"
#include "korvel/storage/mem_run_merge.h"
#include "korvel/table/edge_table_writer.h"
#include "korvel/base/fill_later.h"
#include "korvel/table/flush.h"
#include "korvel/table/flush_commit.h"
#include "korvel/table/flush_edges.h"
#include "korvel/table/flush_nodes.h"
#include "korvel/table/flush_upload.h"
#include "korvel/table/multipart_table_put.h"
#include "korvel/table/node_writer.h"

namespace korvel::table {
namespace {

// One edge type's entries: a range of the flush's one edge list.
struct EdgeGroup {
  std::string edge_type;
  std::span<const MemtableEdgeEntry> entries;
};

// One definition per indexed property name, the first met over labels in name order, with its
// unique flag cleared; ascending by name.
std::vector<core::PropertyDefRepr> indexed_definitions(const core::Schema& schema) {
  std::map<std::string, core::PropertyDefRepr, std::less<>> taken;
  for (const auto& [label, def] : schema.labels_)
    for (const auto& property : def.properties_)
      if (property.indexed_ && !taken.contains(property.name_)) {
        core::PropertyDefRepr copy = property;
        copy.unique_ = false;
        taken.emplace(property.name_, std::move(copy));
      }
  std::vector<core::PropertyDefRepr> out;
  out.reserve(taken.size());
  for (auto& [name, def] : taken) out.push_back(std::move(def));
  return out;
}

// How the node table reaches the store while it is written, so that it is never held whole, as the
// store says it is best written: a local directory writes a streamed put's bytes into its temporary
// file as they come; a remote store takes a multipart upload of parts sent as they fill; the
// in-memory store (whose objects live in memory anyway) gets the table, kept in bounded chunks, at
// its upload.
std::shared_ptr<store::StreamedPut> begin_table_put(store::ObjectStore& store, base::ThreadPool& pool,
                                                    const store::ObjectPath& path,
                                                    core::StorageResult<void>& failure) {
  switch (store.piecewise_writes()) {
    case store::ObjectStore::PiecewiseWrites::kWhole: return nullptr;
    case store::ObjectStore::PiecewiseWrites::kMultipart: return std::make_shared<MultipartTablePut>(store, pool, path);
    case store::ObjectStore::PiecewiseWrites::kStreamedPut: break;
  }
  auto begun = store.begin_streamed_put(path, store::Create{});
  if (!begun) {
    failure = std::unexpected(core::StorageError::object_store(begun.error().display()));
    return nullptr;
  }
  return std::move(*begun);
}

// Edge types of fewer edges leave too little behind to be worth a walk over the heap.
constexpr std::size_t kReturnMemoryEdges = 1 << 20;

std::atomic<bool> entry_list_aside_always{false};  // tests only

// What the flush does at points of one edge type's build.
struct EdgeTableSteps {
  std::function<void()> before_files;   // before the first table file is made
  std::function<void()> ends_read;      // once the group's entries are read no more
  std::function<void()> forward_added;  // once its forward table is in the list
  // The streams are encoded from the values alone, so the list of the group's entries may go
  // meanwhile: `set_ends_aside` lets it go where listing it again costs no time (true then), and
  // `ends_again` lists it again. Unset where it stays.
  std::function<bool()> set_ends_aside;
  std::function<std::span<const MemtableEdgeEntry>()> ends_again;
};

core::StorageResult<void> add_edge_tables(const store::NamespacePaths& paths, const core::Schema& schema,
                                          const EdgeGroup& group, const EdgeTableSteps& steps,
                                          std::vector<FlushedTable>& tables) {
  KORVEL_TRY(storage::check_edge_type_file_name(group.edge_type));
  // The inverse order is sorted before the property values are decoded, so that the sort's
  // scratch and the values never hold memory at once. Below 2^32 edges it carries the ends the
  // inverse table reads, which then never goes back to the memtable.
  const bool gathered = group.entries.size() <= std::numeric_limits<std::uint32_t>::max();
  InverseEdgeOrder inverse;
  std::vector<std::uint64_t> inverse_order;
  if (gathered) inverse = inverse_edge_gather(group.entries);
  else inverse_order = inverse_edge_order(group.entries);
  KORVEL_ASSIGN_OR_RETURN(FlushEdges built, build_edge_columns(schema, group.edge_type, group.entries));
  // Both tables' property streams are encoded first, side by side; the value texts then go
  // before the tables' files are made, so the two never hold memory at once. Each table reports
  // its streams' errors where it would have met them. Neither reads the list of entries, nor does
  // the gathered inverse order, so it may be away meanwhile.
  const bool aside = gathered && steps.set_ends_aside && steps.set_ends_aside();
  auto forward_encoded = base::compute_pool().submit(
      [&] { return encode_edge_streams(built.columns, {}, EdgeDirection::Forward); });
  EdgeStreams inverse_streams = gathered ? encode_edge_streams(built.columns, inverse)
                                         : encode_edge_streams(built.columns, inverse_order, EdgeDirection::Inverse);
  base::compute_pool().wait(forward_encoded);
  EdgeStreams forward_streams = forward_encoded.get();
  // The values lie in the heaps of the threads that decoded them, whose tops the allocator would
  // keep.
  const auto free_values = [&built] { built.columns.values = std::vector<EdgeValueColumn>(); };
  if (built.columns.size() >= kReturnMemoryEdges) base::release_memory_freed_by(free_values);
  else free_values();
  if (aside) built.columns.ends = steps.ends_again();
  steps.before_files();
  // The forward table goes first: the inverse one reads its LSNs and tombstones from it, and its
  // error, met first, wins. Named at once, it may go up while the inverse one is written; a naming
  // error still comes after the inverse table's own.
  KORVEL_ASSIGN_OR_RETURN(EdgeSstWriteResult forward,
                          write_edge_sst(group.edge_type, built.declaration, built.columns, {}, EdgeDirection::Forward,
                                         std::move(forward_streams)));
  if (gathered) steps.ends_read();
  // The forward table's bytes as the inverse one reads them, which its upload leaves in place;
  // none when the gathered order can carry the LSNs itself, so that the bytes go once they are up
  // rather than wait for the inverse table.
  EdgeSstWriteResult forward_read;
  if (!gathered || !take_forward_lsns(inverse, forward)) {
    forward_read.bytes = forward.bytes;
    forward_read.lsns_at = forward.lsns_at;
    forward_read.tombstones_at = forward.tombstones_at;
  }
  auto fwd = name_edge_sst_objects(paths, group.edge_type, EdgeDirection::Forward, std::move(forward));
  if (fwd) {
    tables.push_back(std::move(*fwd));
    steps.forward_added();
  }
  auto inverse_written =
      gathered ? write_inverse_edge_sst(group.edge_type, built.declaration, built.columns, inverse, forward_read,
                                        std::move(inverse_streams))
               : write_edge_sst(group.edge_type, built.declaration, built.columns, inverse_order,
                                EdgeDirection::Inverse, std::move(inverse_streams));
  inverse = {};
  inverse_order = std::vector<std::uint64_t>();
  forward_read = {};
  if (!gathered) steps.ends_read();
  KORVEL_ASSIGN_OR_RETURN(EdgeSstWriteResult inverse_table, std::move(inverse_written));
  if (!fwd) return std::unexpected(std::move(fwd.error()));
  built = {};
  KORVEL_ASSIGN_OR_RETURN(FlushedTable inv, name_edge_sst_objects(paths, group.edge_type, EdgeDirection::Inverse,
                                                                  std::move(inverse_table)));
  tables.push_back(std::move(inv));
  return {};
}

}  // namespace

core::StorageResult<Level0Write> write_level0_files(const storage::WriterSession& session, const core::Schema& schema,
                                                    const storage::Memtable& frozen) {
  const core::Manifest& current = session.current().manifest;
  if (current.epoch_ > session.writer().epoch)
    return std::unexpected(core::StorageError::fenced(session.writer().epoch, current.epoch_));
  if (frozen.entry_count() == 0) return Level0Write{FlushOutcome{current, 0, 0}, std::nullopt};

  // Node keys sort before edge keys, and edge keys by type first, so one walk yields the node
  // rows and then each edge type's entries in turn. A memtable of runs is walked in key ranges side
  // by side: first counting what each range holds, then filling its share of the lists.
  const storage::MemMap& map = frozen.map();
  const std::vector<storage::MemKey> cuts = map.split_keys(4 * base::compute_pool().size());
  const std::size_t parts = cuts.size() + 1;
  struct Part {
    std::size_t nodes = 0, edges = 0;    // how many of each it holds
    std::size_t node_at = 0, edge_at = 0;  // where its share of the lists starts
  };
  std::vector<Part> shares(parts);
  std::size_t edge_count = 0;
  // A bulk load's memtable (runs that share no key) is merged by walk_disjoint_runs, and its
  // nodes (the least keys) are gathered before the ranges are walked for the edges alone, so that
  // the node table is under way while they are.
  const bool disjoint = map.runs_disjoint();
  const bool nodes_first = disjoint && parts > 1;
  const storage::MemKey first_edge = storage::MemKey::edge("", core::NodeId(), core::NodeId());
  const auto walk = [&](std::size_t part, auto&& visit) {
    const storage::MemKey* stop = part < cuts.size() ? &cuts[part] : nullptr;
    if (disjoint) {
      const storage::MemKey* from = part == 0 ? nullptr : &cuts[part - 1];
      if (nodes_first && (!from || *from < first_edge)) from = &first_edge;
      storage::walk_disjoint_runs(map, from, stop, visit);
      return;
    }
    for (auto it = part == 0 ? map.begin() : map.lower_bound(cuts[part - 1]); it != map.end(); ++it) {
      if (stop && !(it.key() < *stop)) return;
      visit(it.key(), it.value());
    }
  };
  std::vector<MemtableNodeRow> node_rows;
  // Sized unzeroed: the walks side by side write every slot (see FillLaterVector).
  base::FillLaterVector<MemtableEdgeEntry> edges;
  std::vector<std::pair<std::string, std::size_t>> type_starts;  // each edge type and its first edge
  const storage::NamespaceContext& ns = session.context();
  // The node table is written on a thread of its own while the edge tables are built here: neither
  // reads what the other writes. Not on the compute pool: a caller waiting there for its own work
  // could take the whole table up and stall its stage behind it. Its error, met first by a flush
  // that builds one after the other, still wins.
  std::future<core::StorageResult<std::optional<FlushedTable>>> node_table;
  const auto start_node_table = [&] {
    node_table = std::async(std::launch::async, [&]() -> core::StorageResult<std::optional<FlushedTable>> {
      if (node_rows.empty()) return std::nullopt;
      // Every property goes to the overflow column: a flush's node table has no typed columns.
      const core::LabelDef untyped{"", {}};
      const std::vector<core::PropertyDefRepr> indexed = indexed_definitions(schema);
      // The side-cars and statistics take each record as the table writer decodes it.
      NodeFlushPass pass(indexed);
      const auto observe = [&pass](const MemtableNodeRow& row, const core::NodeWriteRecord& record) {
        pass.add(row.node_id_, record);
      };
      // The table goes to the store as it is written, unseen until the uploads publish it.
      const base::Uuid table_id = base::Uuid::new_v7();
      core::StorageResult<void> begun;
      std::shared_ptr<store::StreamedPut> streamed =
          begin_table_put(*ns.store, session.io_pool(), node_table_object_path(ns.paths, table_id), begun);
      KORVEL_TRY(begun);
      KORVEL_ASSIGN_OR_RETURN(NodeSstWriteResult written, streamed
                                                              ? write_node_sst_streamed(untyped, node_rows, *streamed, observe)
                                                              : write_node_sst(untyped, node_rows, observe));
      KORVEL_ASSIGN_OR_RETURN(FlushedTable table,
                              flush_nodes(ns.paths, std::move(pass), std::move(written), node_rows, schema.labels_,
                                          current.label_dict_.strings(), table_id, std::move(streamed)));
      node_rows = std::vector<MemtableNodeRow>();  // `= {}` would keep its memory
      return std::optional<FlushedTable>(std::move(table));
    });
  };
  const auto node_row = [](const storage::MemKey::Node& node, const storage::MemEntry& entry) {
    const base::Bytes* payload = entry.op.payload();
    return MemtableNodeRow{node.id, entry.lsn, payload ? std::optional<base::Bytes>(*payload) : std::nullopt};
  };
  if (parts == 1) {
    // Both lists are sized for every entry up front: pages never written cost nothing, while
    // growing a list of millions copies it again and again into fresh memory.
    node_rows.reserve(frozen.entry_count());
    edges.reserve(frozen.entry_count());
    walk(0, [&](const storage::MemKey& key, const storage::MemEntry& entry) {
      if (const auto* node = key.as_node()) {
        node_rows.push_back(node_row(*node, entry));
        return;
      }
      const auto* edge = key.as_edge();
      if (type_starts.empty() || type_starts.back().first != edge->edge_type) {
        type_starts.emplace_back(edge->edge_type, edges.size());
      }
      edges.push_back(MemtableEdgeEntry{edge, &entry});
    });
    start_node_table();
  } else {
    if (nodes_first) {
      node_rows.reserve(map.held_in(nullptr, &first_edge));
      storage::walk_disjoint_runs(map, nullptr, &first_edge,
                                  [&](const storage::MemKey& key, const storage::MemEntry& entry) {
                                    // Every key before the first edge key is a node's.
                                    if (const auto* node = key.as_node()) node_rows.push_back(node_row(*node, entry));
                                  });
      start_node_table();
    }
    // Each range's share of the lists is counted first: from the runs' positions alone where no
    // key is held twice, else by a walk. One more walk then fills the lists, noting where each
    // edge type starts.
    if (map.held_entries() == map.size()) {
      base::parallel_for(parts, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
          const storage::MemKey* from = p > 0 ? &cuts[p - 1] : nullptr;
          const storage::MemKey* to = p < cuts.size() ? &cuts[p] : nullptr;
          const bool from_edges = from && !(*from < first_edge);
          const bool to_nodes = to && !(first_edge < *to);
          shares[p].nodes = from_edges || nodes_first ? 0 : map.held_in(from, to_nodes ? to : &first_edge);
          shares[p].edges = to_nodes ? 0 : map.held_in(from_edges ? from : &first_edge, to);
        }
      });
    } else {
      base::parallel_for(parts, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p)
          walk(p, [&](const storage::MemKey& key, const storage::MemEntry&) {
            ++(key.as_node() ? shares[p].nodes : shares[p].edges);
          });
      });
    }
    std::size_t node_count = 0;
    for (Part& share : shares) {
      share.node_at = node_count;
      share.edge_at = edge_count;
      node_count += share.nodes;
      edge_count += share.edges;
    }
    if (!nodes_first) node_rows.resize(node_count);
    edges.resize(edge_count);
    std::vector<std::vector<std::pair<std::string, std::size_t>>> part_types(parts);
    base::parallel_for(parts, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) {
        std::size_t node_at = shares[p].node_at, edge_at = shares[p].edge_at;
        walk(p, [&](const storage::MemKey& key, const storage::MemEntry& entry) {
          if (const auto* node = key.as_node()) {
            node_rows[node_at++] = node_row(*node, entry);
            return;
          }
          const auto* edge = key.as_edge();
          if (part_types[p].empty() || part_types[p].back().first != edge->edge_type) {
            part_types[p].emplace_back(edge->edge_type, edge_at);
          }
          edges[edge_at++] = MemtableEdgeEntry{edge, &entry};
        });
      }
    });
    for (auto& types : part_types)
      for (auto& [type, start] : types)
        if (type_starts.empty() || type_starts.back().first != type) type_starts.emplace_back(std::move(type), start);
    if (!nodes_first) start_node_table();
  }

  std::vector<EdgeGroup> edge_groups;
  for (std::size_t t = 0; t < type_starts.size(); ++t) {
    const std::size_t last = t + 1 < type_starts.size() ? type_starts[t + 1].second : edges.size();
    edge_groups.push_back(EdgeGroup{std::move(type_starts[t].first),
                                    std::span<const MemtableEdgeEntry>(edges).subspan(
                                        type_starts[t].second, last - type_starts[t].second)});
  }

  std::vector<FlushedTable> edge_tables;
  core::StorageResult<void> edges_built;
  // The tables read each edge's ends through the list, so it stays until all are written. The node
  // table is done before any edge table's file is made, so that the memory each builds with never
  // adds up.
  std::optional<core::StorageResult<std::optional<FlushedTable>>> nodes_built;
  const auto node_table_done = [&] {
    if (nodes_built) return;
    nodes_built = node_table.get();
    // What the node table's build freed stays with the heaps of its thread, now gone (Arrow's
    // allocator and the C library's alike), unless handed back before the edge tables' files take
    // their room.
    if (frozen.entry_count() >= kReturnMemoryEdges) {
      arrow::default_memory_pool()->ReleaseUnused();
      base::release_free_memory();
    }
  };
  // The uploads start once the last edge type's forward table is written, when no decode is left to
  // fail, so that the tables go up while its inverse table is written, and each table's bytes go as
  // soon as it is up. A node table that failed uploads nothing: its error wins.
  FlushUploads uploads(*ns.store, session.io_pool());
  bool uploading = false;
  std::size_t edge_tables_added = 0;
  const auto upload_ready = [&] {
    node_table_done();
    if (!uploading) {
      if (!*nodes_built) return;
      uploading = true;
      if (**nodes_built) uploads.add(***nodes_built);
    }
    for (; edge_tables_added < edge_tables.size(); ++edge_tables_added) uploads.add(edge_tables[edge_tables_added]);
  };
  // A bulk load's list is listed again by a walk of the ranges, each filling its share from where
  // the count put it; with the nodes gathered first (nodes_first) the walks meet edges alone.
  const auto list_edges_again = [&] {
    edges.resize(edge_count);
    base::parallel_for(parts, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) {
        std::size_t edge_at = shares[p].edge_at;
        walk(p, [&](const storage::MemKey& key, const storage::MemEntry& entry) {
          // The walks start past the nodes (the list is set aside only when they were gathered
          // first), so only edges are met; a node would have no slot in this list.
          if (const auto* edge = key.as_edge()) edges[edge_at++] = MemtableEdgeEntry{edge, &entry};
        });
      }
    });
  };
  // The list goes as soon as the last group is done reading it, and while that group's streams
  // are encoded where the node table is still being built: the flush waits for it after, so
  // listing the entries again then costs no time.
  for (std::size_t g = 0; g < edge_groups.size(); ++g) {
    const bool last = g + 1 == edge_groups.size();
    const std::size_t group_at = static_cast<std::size_t>(edge_groups[g].entries.data() - edges.data());
    const std::size_t group_size = edge_groups[g].entries.size();
    const bool always_aside = entry_list_aside_always.load();
    const bool may_set_aside = last && nodes_first && (always_aside || group_size >= kReturnMemoryEdges);
    const EdgeTableSteps steps{
        node_table_done,
        [&edges, last] {
          if (last) edges = base::FillLaterVector<MemtableEdgeEntry>();
        },
        [&upload_ready, last] {
          if (last) upload_ready();
        },
        [&, may_set_aside, always_aside]() -> bool {
          if (!may_set_aside) return false;
          if (!always_aside && (nodes_built || !node_table.valid() ||
                                node_table.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
            return false;
          edges = base::FillLaterVector<MemtableEdgeEntry>();
          return true;
        },
        [&, group_at, group_size] {
          list_edges_again();
          return std::span<const MemtableEdgeEntry>(edges).subspan(group_at, group_size);
        },
    };
    edges_built = add_edge_tables(ns.paths, schema, edge_groups[g], steps, edge_tables);
    if (!edges_built) break;
  }
  edge_groups.clear();
  edges = base::FillLaterVector<MemtableEdgeEntry>();
  node_table_done();
  if (edges_built) upload_ready();
  // Every upload started runs to its end before anything is reported.
  core::StorageResult<void> uploaded = uploads.finish();
  // Until a manifest body may name them, the flush's objects are its own to delete.
  const auto fail_unnamed = [&uploads](core::StorageError error) {
    uploads.remove_added();
    return std::unexpected(std::move(error));
  };
  if (!*nodes_built) return fail_unnamed(std::move(nodes_built->error()));
  std::optional<FlushedTable> nodes = std::move(**nodes_built);
  if (!edges_built) return fail_unnamed(std::move(edges_built.error()));
  if (!uploaded) return fail_unnamed(std::move(uploaded.error()));
  std::vector<FlushedTable> tables;
  tables.reserve(edge_tables.size() + 1);
  if (nodes) tables.push_back(std::move(*nodes));
  for (FlushedTable& t : edge_tables) tables.push_back(std::move(t));
  edge_tables = {};

  Level0Write out;
  out.outcome.tables_added = tables.size();
  for (const FlushedTable& t : tables)
    if (t.bloom) ++out.outcome.blooms_written;

  core::Manifest next = current.next_version(session.writer().writer_id);
  next.schema_ = schema;
  next.ssts_.reserve(next.ssts_.size() + tables.size());
  for (FlushedTable& t : tables) next.ssts_.push_back(std::move(t.descriptor));
  next.wal_segments_.clear();
  bool pointer_tried = false;
  auto installed = commit_flush_manifest(ns, session.writer(), session.current(), next, &pointer_tried);
  if (!installed) {
    // Once the pointer put was tried, the body stays and may yet be installed with the tables it
    // lists; the session settles that before it writes again, and a collection takes the tables
    // should it not be.
    if (pointer_tried) return std::unexpected(std::move(installed.error()));
    return fail_unnamed(std::move(installed.error()));
  }
  out.outcome.manifest = installed->manifest;
  out.installed = std::move(*installed);
  return out;
}

namespace detail {
void set_entry_list_aside_for_test(bool always) { entry_list_aside_always.store(always); }
}  // namespace detail

}  // namespace korvel::table
