/*
 * Reads a table's row groups independently of each other: the footer is parsed once, then each
 * row-group read builds a short-lived Parquet reader over the same bytes and that shared footer.
 * Batches pass a check before they reach the callback, and the row total is compared with the
 * footer's count after the last one.
 */
#include "korvel/table/node_row_groups.h"
#include "korvel/table/node_checksum.h"

#include <arrow/io/memory.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>

#include <algorithm>

#include <fmt/format.h>

#include "korvel/base/result.h"
#include "korvel/table/parquet_internal.h"

namespace korvel::table {
arrow::MemoryPool* scan_memory_pool() { return arrow::system_memory_pool(); }

core::StorageResult<NodeSstRowGroups> open_node_sst_row_groups(const OpenedNodeSst& table) {
  auto reader = parquet_glue::open_arrow_reader(table.bytes_);
  if (!reader.ok()) return std::unexpected(node_table_read_error("parquet open", reader.status().ToString(), table.path_));
  NodeSstRowGroups groups;
  // The footer is held by shared pointer, so it outlives the reader, which is dropped on return.
  groups.metadata_ = (*reader)->parquet_reader()->metadata();
  groups.count_ = groups.metadata_->num_row_groups();
  return groups;
}

core::StorageResult<void> read_node_sst_row_group(const OpenedNodeSst& table, const NodeSstRowGroups& groups,
                                                  int row_group, std::int64_t batch_rows,
                                                  const std::function<void(std::shared_ptr<arrow::RecordBatch>)>& each) {
  // A reader of its own over the shared footer: one reader must not serve two threads.
  auto reader = parquet_glue::catching_parquet([&]() -> arrow::Result<std::unique_ptr<parquet::arrow::FileReader>> {
    parquet::ArrowReaderProperties properties;
    // A zero or negative batch_rows is raised to 1.
    properties.set_batch_size(std::max<std::int64_t>(batch_rows, 1));
    parquet::arrow::FileReaderBuilder builder;
    // Handing over the parsed footer saves reading it again, so groups must come from this same
    // table: the column offsets are taken from it.
    ARROW_RETURN_NOT_OK(builder.Open(std::make_shared<arrow::io::BufferReader>(parquet_glue::to_buffer(table.bytes_)),
                                     node_sst_reader_properties(), groups.metadata_));
    return builder.properties(properties)->memory_pool(scan_memory_pool())->Build();
  });
  if (!reader.ok()) return std::unexpected(node_table_read_error("parquet open", reader.status().ToString(), table.path_));
  auto batches = parquet_glue::catching_parquet([&]() -> arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> {
    return (*reader)->GetRecordBatchReader(std::vector<int>{row_group});
  });
  if (!batches.ok()) return std::unexpected(node_table_read_error("parquet build", batches.status().ToString(), table.path_));
  std::int64_t rows = 0;
  // Kept outside the lambda, which can only return an Arrow status: a failed check ends the loop
  // with OK, and its error is returned below as it is, not wrapped as a read error.
  core::StorageResult<void> well_formed;
  auto read = parquet_glue::catching_parquet([&]() -> arrow::Status {
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      ARROW_RETURN_NOT_OK((*batches)->ReadNext(&batch));
      if (!batch) return arrow::Status::OK();
      well_formed = check_decoded_batch(*batch, table.path_);
      if (!well_formed) return arrow::Status::OK();
      rows += batch->num_rows();
      each(std::move(batch));
    }
  });
  if (!read.ok()) return std::unexpected(node_table_read_error("parquet read", read.ToString(), table.path_));
  KORVEL_TRY(std::move(well_formed));
  // Comes last, since a stopped read would fall short. The batches have already gone to the
  // callback, so a caller must discard what it built when this fails.
  return check_decoded_row_count(rows, groups.metadata_->RowGroup(row_group)->num_rows(), table.path_);
}

}  // namespace korvel::table
