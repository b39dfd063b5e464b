// Turns memtable node entries into one Arrow record batch of the node-table schema: typed
// `prop_` columns for the declared properties, every other property in __overflow_json.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"
#include "korvel/core/write_records.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace korvel::table {

// One memtable node entry handed to the node table writer.
struct MemtableNodeRow {
  core::NodeId node_id_;
  std::uint64_t lsn_ = 0;
  std::optional<base::Bytes> upsert_;  // the node's write record (JSON); absent for a tombstone
};

// Shown each live row's decoded record, in row order, so that a caller needing the records too
// does not decode them a second time.
using NodeRecordObserver = std::function<void(const MemtableNodeRow&, const core::NodeWriteRecord&)>;

// `schema` must be node_sst_schema(properties). Fails the whole batch at the first value that
// cannot be stored. `observe`, if set, sees each live row's record once it decoded.
core::StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_columns(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const core::PropertyDefRepr> properties,
    std::span<const MemtableNodeRow> rows, const NodeRecordObserver& observe = {});

// The same batch, moving each live row's decoded record into `records` in row order instead of
// showing it, for a caller that reads the records elsewhere (another thread, later).
core::StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_columns(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const core::PropertyDefRepr> properties,
    std::span<const MemtableNodeRow> rows, std::vector<core::NodeWriteRecord>& records);

// The Int8Vector cell of a float vector: scale (binary32, little-endian), then one signed code
// per element. scale = max finite |x| / 127; codes round half away from zero, clamped to ±127.
std::vector<std::uint8_t> quantise_int8_cell(std::span<const float> values);

}  // namespace korvel::table
