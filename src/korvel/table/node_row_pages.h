// A point read of one node-table row that decompresses only the data pages holding it: the
// node_id pages are searched for the id (pages whose header statistics rule it out are skipped),
// then every other column is read from the one page that holds the row's position. A first read
// after an open then costs a page per column instead of a whole row group.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/core/storage_error.h"
#include "korvel/table/node_reader.h"

namespace arrow {
class RecordBatch;
class Schema;
namespace io {
class RandomAccessFile;
}
}  // namespace arrow
namespace parquet {
class FileMetaData;
}

namespace korvel::table {

// The rows of `ids` (ascending) in row group `row_group`, in batches of the table's own schema
// (which decode_node_batch reads as it reads a whole group): one per run of neighbouring rows the
// ids hold, in row order. nullopt when the table's layout does not allow a page-wise read (a column
// of several leaves, rows not found where the page counts put them), or, with `whole_when_dense`,
// when the ids lie on more than half of the group's id pages: the caller then reads the whole
// group. Damage met in the pages read is reported as a whole-group read reports it. With `columns`
// other than kAll only the key columns are read, every other column holding a null in each row
// (and lsn a 0 when it is left out too).
enum class NodeColumns {
  kAll,
  kKeys,            // id, tombstone, lsn, labels, schema version
  kKeysWithoutLsn,  // for a reader that meets one version of each id only
};
core::StorageResult<std::optional<std::vector<std::shared_ptr<arrow::RecordBatch>>>> read_node_rows_from_pages(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file, const std::shared_ptr<parquet::FileMetaData>& metadata,
    int row_group, std::span<const NodeIdBytes> ids, std::string_view path, NodeColumns columns = NodeColumns::kAll,
    bool whole_when_dense = false);

// Whether a node-table column is read under `columns`.
bool is_node_column_read(std::string_view name, NodeColumns columns);

// `batch`, read with some columns of `schema` left out, widened to `schema`: the missing columns
// hold nulls, except lsn, which holds 0.
core::StorageResult<std::shared_ptr<arrow::RecordBatch>> widen_with_nulls(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                         const std::shared_ptr<arrow::Schema>& schema);

}  // namespace korvel::table
