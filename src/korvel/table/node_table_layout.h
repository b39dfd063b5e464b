// Where a node table's rows are cut: into the Arrow batches they are built in, and into the
// table's row groups. Both are bounded in rows and in bytes, so that neither a batch nor a row
// group grows with the width of the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvel/table/node_columns.h"
#include "korvel/table/parquet_write_settings.h"

namespace korvel::table {

// Rows become Arrow batches this many at a time at most ...
inline constexpr std::size_t kNodeBatchRows = 16384;
// ... and of at most this many bytes, as node_row_bytes counts them (a single wider row makes a
// batch of its own).
inline constexpr std::uint64_t kNodeBatchBytes = std::uint64_t{32} << 20;

// What a row is counted for: its write record's bytes (every property value, as text) and the
// fixed-width engine columns.
std::uint64_t node_row_bytes(const MemtableNodeRow& row);

struct NodeTableLayout {
  std::vector<std::size_t> batch_starts_;  // the first row of each batch, ascending; empty without rows
  std::vector<std::size_t> group_starts_;  // the first row of each row group, ascending; empty without rows
  // Values the Parquet writer takes at a time: it checks a page's size only between two such
  // takes, so a page can outgrow kDataPageBytes by one take. kWriteBatchSize, fewer for rows of
  // more than kDataPageBytes / kWriteBatchSize bytes on average, so that a take stays near a page.
  std::int64_t write_batch_values_ = kWriteBatchSize;

  friend bool operator==(const NodeTableLayout&, const NodeTableLayout&) = default;
};

// A batch or a row group closes before the row that would take it past its rows or its bytes,
// unless it is still empty.
NodeTableLayout plan_node_table(std::span<const MemtableNodeRow> rows, std::uint64_t group_rows,
                                std::uint64_t group_bytes);

}  // namespace korvel::table
