// A node table read one row group at a time, every column, in batches of a bounded row count: the
// row groups of one table can then be read side by side, and a batch can be decoded and dropped
// before the next one is read, so the memory of a whole table is never held at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "korvel/core/storage_error.h"
#include "korvel/table/node_reader.h"

namespace arrow {
class MemoryPool;
class RecordBatch;
}  // namespace arrow
namespace parquet {
class FileMetaData;
}

namespace korvel::table {

// The parsed footer of one table, shared by the readers of its row groups.
struct NodeSstRowGroups {
  std::shared_ptr<parquet::FileMetaData> metadata_;
  int count_ = 0;
};

// The pool of the scan's buffers: the system allocator keeps freed memory for the next scan,
// where the process's default pool soon hands it back to the kernel, so that every scan of a
// large table would fault its buffers in afresh.
arrow::MemoryPool* scan_memory_pool();

// Invariant "parquet open: {}" when the footer cannot be read.
core::StorageResult<NodeSstRowGroups> open_node_sst_row_groups(const OpenedNodeSst& table);

// Calls `each` with every batch of row group `row_group`, in order, each at most `batch_rows` rows
// long. Safe to call from several threads at once for the same table. Invariant "parquet build: {}"
// or "parquet read: {}" as scan_node_sst reports them.
core::StorageResult<void> read_node_sst_row_group(const OpenedNodeSst& table, const NodeSstRowGroups& groups,
                                                  int row_group, std::int64_t batch_rows,
                                                  const std::function<void(std::shared_ptr<arrow::RecordBatch>)>& each);

}  // namespace korvel::table
