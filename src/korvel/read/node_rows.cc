/*
 * Binds the engine columns of a node-table batch to typed Arrow pointers, then turns single rows
 * into ids, flags and property maps. NodeBatchColumns::find has to succeed first, because
 * RowPropertyDecoder reads the overflow text through the columns it returns. Neither type owns the
 * data: the pointers belong to the batch, and the decoder also refers to the caller's columns and
 * options, so those three must outlive it. Missing columns and undecodable values come back as
 * errors in the result.
 */
#include "korvel/read/node_rows.h"

#include "korvel/base/result.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "korvel/core/property_map_decoder.h"
#include "korvel/table/node_decode.h"
#include "korvel/table/node_schema.h"

namespace korvel::read {

using core::StorageError;
using core::StorageResult;

namespace {

// The type id is compared before the static_cast, which checks nothing itself. A column of another
// type gets the same "column missing" error as an absent one.
template <class ArrayT>
StorageResult<const ArrayT*> column_of(const arrow::RecordBatch& batch, std::string_view name, arrow::Type::type type) {
  auto column = batch.GetColumnByName(std::string(name));
  if (!column || column->type_id() != type)
    return std::unexpected(StorageError::invariant(fmt::format("{} column missing", name)));
  return static_cast<const ArrayT*>(column.get());
}

}  // namespace

StorageResult<NodeBatchColumns> NodeBatchColumns::find(const arrow::RecordBatch& batch, Order order) {
  NodeBatchColumns c;
  KORVEL_ASSIGN_OR_RETURN(c.node_id, column_of<arrow::FixedSizeBinaryArray>(batch, table::kNodeIdColumn,
                                                                           arrow::Type::FIXED_SIZE_BINARY));
  KORVEL_ASSIGN_OR_RETURN(c.tombstone, column_of<arrow::BooleanArray>(batch, table::kTombstoneColumn, arrow::Type::BOOL));
  KORVEL_ASSIGN_OR_RETURN(c.lsn, column_of<arrow::UInt64Array>(batch, table::kLsnColumn, arrow::Type::UINT64));
  auto find_schema_version = [&]() -> StorageResult<void> {
    KORVEL_ASSIGN_OR_RETURN(c.schema_version,
                            column_of<arrow::UInt64Array>(batch, table::kSchemaVersionColumn, arrow::Type::UINT64));
    return {};
  };
  auto find_overflow = [&]() -> StorageResult<void> {
    KORVEL_ASSIGN_OR_RETURN(c.overflow, column_of<arrow::StringArray>(batch, table::kOverflowColumn, arrow::Type::STRING));
    return {};
  };
  c.labels = table::labels_column_of(batch);
  // The order shows only when both columns are unusable, since the first failure returns:
  // SchemaVersionFirst then names the schema version column, the other order the overflow column.
  if (order == Order::SchemaVersionFirst) {
    KORVEL_TRY(find_schema_version());
    KORVEL_TRY(find_overflow());
  } else {
    KORVEL_TRY(find_overflow());
    KORVEL_TRY(find_schema_version());
  }
  return c;
}

StorageResult<core::NodeId> NodeBatchColumns::id(std::int64_t row) const {
  // The span below takes 16 bytes from the value's address whatever the column's width, so a
  // narrower column would be read past the row's value.
  if (node_id->byte_width() != 16) return std::unexpected(StorageError::invariant("node_id row length != 16"));
  return core::NodeId::from_bytes(std::span<const std::uint8_t, 16>(node_id->GetValue(row), 16));
}

bool NodeBatchColumns::is_tombstone(std::int64_t row) const { return tombstone->Value(row); }
std::uint64_t NodeBatchColumns::lsn_of(std::int64_t row) const { return lsn->Value(row); }
std::uint64_t NodeBatchColumns::schema_version_of(std::int64_t row) const { return schema_version->Value(row); }

RowPropertyDecoder::RowPropertyDecoder(const arrow::RecordBatch& batch, const NodeBatchColumns& columns,
                                       const core::LabelDef& def, const RowPropertyOptions& options)
    : columns_(columns), options_(options) {
  for (const auto& property : def.properties_) {
    // An empty std::function tests false, so without a filter each declared property is kept;
    // calling it untested would throw.
    if (options.admits && !options.admits(property.name_)) continue;
    std::string column_name = table::property_column_name(property.name_);
    const arrow::Array* column = batch.GetColumnByName(column_name).get();  // the batch keeps it alive
    // A null column is recorded rather than dropped, because the constructor cannot return an
    // error; decode decides per row whether to skip it or fail.
    typed_.push_back({&property, std::move(column_name), column});
  }
}

StorageResult<core::PropertyMap> RowPropertyDecoder::decode(std::int64_t row) const {
  core::PropertyMap properties;
  for (const auto& typed : typed_) {
    if (!typed.column) {
      if (options_.missing_column_is_error)
        return std::unexpected(StorageError::invariant(fmt::format("missing column {}", typed.column_name)));
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(auto value, table::decode_property_column(*typed.column, row, typed.def->data_type_));
    // A cell that decodes to no value leaves its name out of the map.
    if (value) properties.insert_or_assign(typed.def->name_, std::move(*value));
  }
  if (options_.skip_overflow || columns_.overflow->IsNull(row)) return properties;
  // Only the admitted names are built; the others are checked and skipped.
  auto overflow = core::decode_property_map_text(columns_.overflow->GetView(row), options_.admits);
  if (!overflow) return std::unexpected(StorageError(std::move(overflow).error()));
  // The overflow object wins over a typed column of the same name: typed values move in only
  // where it has none.
  overflow->merge(properties);
  // Typed {a: 1, b: 2} with overflow {b: 9} returns {a: 1, b: 9}; the typed b stays behind in the
  // local map and is dropped with it.
  return std::move(*overflow);
}

}  // namespace korvel::read
