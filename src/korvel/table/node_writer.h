// Writes the node entries of a flushed memtable as one node table: a Parquet file built in
// memory or streamed to the store, with the bloom filter, distinct-value sketches, ranges and
// per-property statistics the flush records in the table's descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"
#include "korvel/core/table_stats.h"
#include "korvel/store/object_store.h"
#include "korvel/table/bloom.h"
#include "korvel/table/node_columns.h"
#include "korvel/table/node_table_layout.h"

namespace korvel::table {
// Tables smaller than this get no bloom side-car.
inline constexpr std::uint64_t kBloomMinTableBytes = 262144;

struct NodeSstWriteResult {
  std::vector<core::PropertyColumnStats> property_stats_;  // one per property, in list order
  std::uint64_t row_count_ = 0;                            // tombstones included
  std::uint64_t tombstone_count_ = 0;
  std::array<std::uint8_t, 16> min_key_{};  // zero when there are no rows
  std::array<std::uint8_t, 16> max_key_{};
  std::uint64_t min_lsn_ = UINT64_MAX;
  std::uint64_t max_lsn_ = 0;
  std::uint64_t schema_version_min_ = UINT64_MAX;
  std::uint64_t schema_version_max_ = 0;
  std::optional<SplitBlockBloom> bloom_;  // only for files of at least kBloomMinTableBytes
  base::Bytes bytes_;                     // the complete Parquet file; empty when it was streamed
  std::uint64_t size_bytes_ = 0;          // the file's length
};

// `rows` must be strictly ascending by node id. Reads KORVEL_NODE_SST_ROW_GROUP_ROWS and
// KORVEL_NODE_SST_ROW_GROUP_BYTES afresh; rows are built and written in the pieces
// plan_node_table cuts.
// `observe`, if set, sees each live row's decoded record, in row order.
core::StorageResult<NodeSstWriteResult> write_node_sst(const core::LabelDef& label,
                                                       std::span<const MemtableNodeRow> rows,
                                                       const NodeRecordObserver& observe = {});

// The same table handed to `put` as it is written, rather than kept in memory: only the file's last
// bytes are held (its footer is sealed there). The result's bytes are empty; the caller publishes
// the put. A failure of the put is returned as an ObjectStore error.
core::StorageResult<NodeSstWriteResult> write_node_sst_streamed(const core::LabelDef& label,
                                                                std::span<const MemtableNodeRow> rows,
                                                                store::StreamedPut& put,
                                                                const NodeRecordObserver& observe = {});

}  // namespace korvel::table
