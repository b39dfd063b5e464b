// Row-group reads of node tables for batch lookups: the row groups that may hold any pending id are
// decoded once (from the decoded row-group cache, the whole object, or byte ranges) and every row
// of a pending id merged into the lookup's candidates. What was read stays in the caches, where the
// cached fast path of single lookups finds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/schema.h"
#include "korvel/core/sst_descriptor.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/cache_keys.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/node_versions.h"
#include "korvel/table/node_reader.h"
#include "korvel/table/node_row_pages.h"

namespace arrow {
class RecordBatch;
}
namespace parquet {
class FileMetaData;
}
namespace korvel::table {
struct NodeSstMetadata;
}

namespace korvel::read {

class Snapshot;

using NodeCandidates = std::unordered_map<core::NodeId, NodeVersion>;
using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// The rows of a node table that may hold any of `pending` (ascending): the row groups whose id
// ranges cover one of them, those asked for a few ids or a small share of their rows read from
// their pages alone and kept nowhere, the others decoded whole and kept in the caches. Each list ascends by group. With key columns only (a lookup
// that reads no property) the groups of a table read by ranges that are not decoded yet give only
// their key columns, other columns null, kept nowhere: from their pages, or for many ids from the
// whole group's key columns.
struct TableRowsOfIds {
  struct PageRows {
    int group = 0;
    Batches batches;  // a batch per run of neighbouring rows the ids hold, or the group's key columns
  };
  struct WholeGroup {
    int group = 0;
    std::shared_ptr<const DecodedRowGroup> rows;
  };
  std::vector<PageRows> from_pages;
  std::vector<WholeGroup> whole_groups;
};
core::StorageResult<TableRowsOfIds> table_rows_of_ids(const Snapshot& snapshot, const core::SstDescriptor& table,
                                                      std::span<const core::NodeId> pending,
                                                      table::NodeColumns columns = table::NodeColumns::kAll);
// Their batches in table order, whichever way each group was read.
Batches batches_in_table_order(const TableRowsOfIds& rows);

// A read that walks every row group of one node table once (building something derived from the
// whole table): the table's footer and, when the table is read whole, its opened object. Its
// groups are read with `read_passing_group`, from any thread.
struct PassingTableRead {
  ObjectKey key;
  std::shared_ptr<const table::NodeSstMetadata> meta;
  std::optional<table::OpenedNodeSst> opened;  // none: the groups are read by ranges
  const core::SstDescriptor* table = nullptr;
  std::size_t group_count() const;
};
core::StorageResult<PassingTableRead> open_passing_table_read(const Snapshot& snapshot,
                                                              const core::SstDescriptor& table);
// Row group `group`: from the decoded row-group cache when it holds it, else decoded for this read
// and kept nowhere, so that a walk over a large table does not push everything else out of the
// caches. The errors of a decoding for the caches.
core::StorageResult<Batches> read_passing_group(const Snapshot& snapshot, const PassingTableRead& read, int group);

// Every row group of a node table, in order, through the decoded row-group cache.
core::StorageResult<std::vector<std::shared_ptr<const DecodedRowGroup>>> all_row_groups(
    const Snapshot& snapshot, const core::SstDescriptor& table);

// `pending` ascending, the same ids as `remaining`. With key columns only the candidates carry no
// properties and no property cell is read (nor their lsn, without it).
core::StorageResult<void> collect_table_candidates(const Snapshot& snapshot, const core::SstDescriptor& table,
                                                   std::span<const core::NodeId> pending,
                                                   const std::unordered_set<core::NodeId>& remaining,
                                                   NodeCandidates& candidates,
                                                   table::NodeColumns columns = table::NodeColumns::kAll);

// The footer of a whole node-table object. Invariant "parquet open: ..." when it does not parse.
core::StorageResult<std::shared_ptr<const table::NodeSstMetadata>> parse_node_table_footer(const base::Bytes& bytes,
                                                                                         const std::string& path);

// What reading a table's metadata learnt about its whole object: whether the object was fetched
// or looked up in the table-object cache already, and its bytes when it was had. Handed on to the
// row-group read so that one read of a table fetches (and counts) its object once.
struct WholeObject {
  bool looked_up = false;
  std::optional<base::Bytes> bytes;
};

// Before a footer read: fetches the whole object when the table is read whole, or looks it up in
// the table-object cache when it is read by ranges, and records that in `whole`.
core::StorageResult<void> take_whole_object(const Snapshot& snapshot, const core::SstDescriptor& table,
                                            const ObjectKey& key, WholeObject& whole);

// The parsed footer of a node table, from the node-metadata cache or read now (from the whole
// object or by ranges, which `whole` records) and kept there.
core::StorageResult<std::shared_ptr<const table::NodeSstMetadata>> table_metadata(const Snapshot& snapshot,
                                                                                const core::SstDescriptor& table,
                                                                                const ObjectKey& key,
                                                                                WholeObject& whole);

// The row groups `groups` (ascending) of a node table, each from the decoded row-group cache (the
// snapshot's own memo without a cache set) or decoded now, whole-object or by ranges, and kept
// there. In the order given. `whole` is what the metadata read already knows of the object.
core::StorageResult<std::vector<std::shared_ptr<const DecodedRowGroup>>> kept_row_groups(
    const Snapshot& snapshot, const core::SstDescriptor& table, const core::LabelDef& def, const ObjectKey& key,
    const std::shared_ptr<const table::NodeSstMetadata>& meta, std::span<const int> groups,
    const WholeObject& whole);

// Row group `group` from the decoded row-group cache (the snapshot's memo without a cache set), or
// null when it was not decoded yet.
std::shared_ptr<const DecodedRowGroup> cached_row_group(const Snapshot& snapshot, const ObjectKey& key, int group);

// Whether row group `group`, not decoded yet, is read from its pages: a group of a table read by
// ranges, or a large one of a table held whole (decoding it whole costs a first lookup tens of
// milliseconds), the first few times it is asked for; after that it is decoded whole and kept like
// any other.
bool read_from_pages(const Snapshot& snapshot, const core::SstDescriptor& table, const ObjectKey& key,
                     const table::NodeSstMetadata& meta, int group);

// One row group and the ids (ascending) to read from its pages.
struct PageRead {
  int group = 0;
  std::vector<table::NodeIdBytes> ids;
};

// The rows of each read's ids in its row group, read from the data pages that hold them (the
// groups side by side) and kept nowhere: one batch per run of neighbouring rows the ids hold.
// nullopt for a read whose table layout or failed page read calls for the whole group, whose read
// then reports any damage as always, and for one of many ids that lie on most of the group's
// pages. `columns` says which columns are read (the others null).
core::StorageResult<std::vector<std::optional<Batches>>> rows_from_pages(
    const Snapshot& snapshot, const core::SstDescriptor& table, const core::LabelDef& def, const ObjectKey& key,
    const std::shared_ptr<const table::NodeSstMetadata>& meta, std::span<const PageRead> reads,
    const WholeObject& whole, table::NodeColumns columns = table::NodeColumns::kAll);

// Cuts the batches of one read of several row groups at the row counts the footer declares, one
// list per requested group. Invariant "row-group split: decoded more rows than the footer
// declares" / "... fewer rows ..." when the counts do not add up; trailing empty groups are fine.
core::StorageResult<std::vector<Batches>> split_batches_by_row_group(const Batches& batches,
                                                                     std::span<const int> groups,
                                                                     const parquet::FileMetaData& metadata);

// The same cut given the declared row count of each requested group.
core::StorageResult<std::vector<Batches>> split_batches_by_counts(const Batches& batches,
                                                                  std::span<const std::int64_t> counts);

}  // namespace korvel::read
