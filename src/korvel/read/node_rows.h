// Reading rows of node-table record batches: the engine columns a read requires, and a row's
// properties from its typed `prop_` columns with the `__overflow_json` object laid over them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"


namespace korvel::read {

struct NodeBatchColumns {
  const arrow::FixedSizeBinaryArray* node_id = nullptr;
  const arrow::BooleanArray* tombstone = nullptr;
  const arrow::UInt64Array* lsn = nullptr;
  const arrow::UInt64Array* schema_version = nullptr;
  const arrow::StringArray* overflow = nullptr;
  const arrow::Array* labels = nullptr;  // optional: a batch without it has no label ids

  // The scan checks __schema_version before __overflow_json, the row-group reads after it; the
  // first column missing or of another type is Invariant "<column> column missing".
  enum class Order { SchemaVersionFirst, OverflowFirst };
  static core::StorageResult<NodeBatchColumns> find(const arrow::RecordBatch& batch, Order order);

  // The row's id; Invariant "node_id row length != 16" when the column is not 16 bytes wide.
  core::StorageResult<core::NodeId> id(std::int64_t row) const;
  bool is_tombstone(std::int64_t row) const;
  std::uint64_t lsn_of(std::int64_t row) const;
  std::uint64_t schema_version_of(std::int64_t row) const;
};

struct RowPropertyOptions {
  // Which property names to decode; all when empty.
  std::function<bool(std::string_view)> admits{};
  // A declared property without a column: skipped, or Invariant "missing column {}".
  bool missing_column_is_error = false;
  // The overflow object is not parsed at all (an empty projection).
  bool skip_overflow = false;
};

// Decodes the properties of rows of one batch; the typed columns are looked up once, up front.
class RowPropertyDecoder {
 public:
  RowPropertyDecoder(const arrow::RecordBatch& batch, const NodeBatchColumns& columns, const core::LabelDef& def,
                     const RowPropertyOptions& options);
  core::StorageResult<core::PropertyMap> decode(std::int64_t row) const;

 private:
  struct TypedColumn {
    const core::PropertyDefRepr* def;
    std::string column_name;
    const arrow::Array* column;  // null: the batch has no such column
  };
  const NodeBatchColumns& columns_;
  const RowPropertyOptions& options_;
  std::vector<TypedColumn> typed_;
};

}  // namespace korvel::read
