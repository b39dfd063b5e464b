// Reading node tables back: opening a table against the property list the caller expects, point
// reads by node id, and the choice of row groups that may hold a list of ids.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/property_value.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"
#include "korvel/table/node_decode.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow
namespace parquet {
class FileMetaData;
}

namespace korvel::table {

using NodeIdBytes = std::array<std::uint8_t, 16>;

// A table whose Arrow schema matched the expected one when it was opened. Immutable.
struct OpenedNodeSst {
  core::LabelDef label_;
  base::Bytes bytes_;
  std::shared_ptr<arrow::Schema> schema_;
  std::string path_;  // the object's key, which every error of a read of it names
};

struct NodeSstRow {
  NodeIdBytes id_{};
  LabelSet labels_;
  core::PropertyMap properties_;
  std::uint64_t lsn_ = 0;
  std::uint64_t schema_version_ = 0;
  friend bool operator==(const NodeSstRow&, const NodeSstRow&) = default;
};

struct NodeSstNotFound {
  friend bool operator==(const NodeSstNotFound&, const NodeSstNotFound&) = default;
};
struct NodeSstTombstone {
  std::uint64_t lsn_ = 0;
  friend bool operator==(const NodeSstTombstone&, const NodeSstTombstone&) = default;
};
// The answer of a point read: no row, a deletion, or a live node.
using NodeSstLookup = std::variant<NodeSstNotFound, NodeSstTombstone, NodeSstRow>;

// Checks the table's stored Arrow schema against node_sst_schema(label.properties_): same column
// count, then name and data type at every position (top-level nullability is not compared).
core::StorageResult<OpenedNodeSst> open_node_sst(core::LabelDef label, base::Bytes bytes,
                                                std::string path = "<in-memory>");

core::StorageResult<NodeSstLookup> read_node_sst_rows(const OpenedNodeSst& table,
                                                      std::span<const core::PropertyDefRepr> properties,
                                                      const NodeIdBytes& id, std::span<const std::string> label_dict,
                                                      std::string_view fallback_label);

// The row search and decoding of a point read over batches read elsewhere.
core::StorageResult<NodeSstLookup> decode_node_batch(std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                                     std::span<const core::PropertyDefRepr> properties,
                                                     const NodeIdBytes& id, std::span<const std::string> label_dict,
                                                     std::string_view fallback_label);

// Row groups, ascending, whose node_id statistics do not rule out every id of `ids` (ascending).
core::StorageResult<std::vector<int>> select_row_groups_for_ids(const parquet::FileMetaData& metadata,
                                                                std::span<const NodeIdBytes> ids);

// The node_id statistics of one row group, as the selection above reads them.
struct RowGroupIdRange {
  bool bounded_ = false;  // false: no usable minimum and maximum, so the group is always kept
  std::string min_;
  std::string max_;
};
// Every row group's range in file order; the errors of select_row_groups_for_ids.
core::StorageResult<std::vector<RowGroupIdRange>> row_group_id_ranges(const parquet::FileMetaData& metadata);
// The selection of select_row_groups_for_ids over ranges read before.
std::vector<int> select_row_groups_in_ranges(std::span<const RowGroupIdRange> ranges, std::span<const NodeIdBytes> ids);
// The ids of `ids` (ascending) that one group's range does not rule out: a run of them.
std::span<const NodeIdBytes> ids_in_range(const RowGroupIdRange& range, std::span<const NodeIdBytes> ids);

}  // namespace korvel::table
