// The input side of Parquet bulk loads: finding and checking the identifier columns of a record
// batch, choosing its property columns, and turning one row of them into a PropertyMap.
// Every refusal is StorageError::Invariant with the message the user sees.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/core/storage_error.h"

namespace arrow {
class Array;
class DataType;
class Field;
class FixedSizeBinaryArray;
class RecordBatch;
}  // namespace arrow

namespace korvel::storage {

// An identifier column of a batch (node_id, src or dst): its position and its values, borrowed
// from the batch.
struct IdColumn {
  int index = 0;
  const arrow::FixedSizeBinaryArray* values = nullptr;
};

// A column that becomes a property: its position in the schema and the property name.
struct PropertyColumn {
  int index = 0;
  std::string name;
  friend bool operator==(const PropertyColumn&, const PropertyColumn&) = default;
};

// The first column named `name`, which must be FixedSizeBinary(16).
core::StorageResult<IdColumn> parquet_loader_check_node_id(const arrow::RecordBatch& batch, std::string_view name);

// Every field except the identifier columns, in schema order; `lsn` and `tombstone` are refused.
core::StorageResult<std::vector<PropertyColumn>> parquet_loader_check_collisions(
    const std::vector<std::shared_ptr<arrow::Field>>& fields, std::span<const int> id_columns);

// Reads property maps row by row from one batch. The columns are bound once per batch so that
// converting a row is a switch per cell, not a type dispatch through Arrow.
class PropertyRowReader {
 public:
  PropertyRowReader(const arrow::RecordBatch& batch, std::span<const PropertyColumn> columns);
  ~PropertyRowReader();
  PropertyRowReader(PropertyRowReader&&) noexcept;
  PropertyRowReader& operator=(PropertyRowReader&&) noexcept;

  // One entry per column whose cell is not null; `row` is 0-based within the batch.
  core::StorageResult<core::PropertyMap> row(std::int64_t row) const;

 private:
  struct Cell;
  std::vector<Cell> cells_;
};

// One row's properties; binds the columns for this one call (the loader keeps a PropertyRowReader).
core::StorageResult<core::PropertyMap> parquet_loader_column_values(std::span<const PropertyColumn> columns,
                                                                    const arrow::RecordBatch& batch,
                                                                    std::int64_t row);

// An Arrow type as the load messages name it: "Utf8", "UInt64", "FixedSizeBinary(8)",
// "Timestamp(Millisecond, None)", "FixedSizeList(Float64, 3)".
std::string arrow_type_name(const arrow::DataType& type);

}  // namespace korvel::storage
