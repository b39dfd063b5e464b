// A label scan of one node table read one batch at a time, so that a caller can stop between two
// batches (a passed deadline) without the rest of the table being decoded first. The same row
// groups, columns, rows and errors as scan_node_sst, which reads through it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/storage_error.h"
#include "korvel/table/node_scan.h"

namespace arrow {
class RecordBatch;
}

namespace korvel::table {

class NodeSstBatchReader {
 public:
  static core::StorageResult<NodeSstBatchReader> open(const OpenedNodeSst& table,
                                                      const std::vector<PropertyPredicate>& predicates,
                                                      const std::optional<std::vector<std::string>>& projection);
  NodeSstBatchReader(NodeSstBatchReader&&) noexcept;
  NodeSstBatchReader& operator=(NodeSstBatchReader&&) noexcept;
  ~NodeSstBatchReader();
  // The next batch in file order; null once every batch was read.
  core::StorageResult<std::shared_ptr<arrow::RecordBatch>> next();

 private:
  NodeSstBatchReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::table
