/*
 * Turns the columns of an Arrow record batch into checked identifier columns and per-row property
 * maps. Identifier columns are found by name and type; their positions, given as `id_columns`,
 * keep them out of the property list that parquet_loader_check_collisions builds.
 * PropertyRowReader binds that list to one batch, fixing a conversion kind per column, and then
 * builds a map for each row asked of it. Positions come from the schema and index straight into
 * the batch, so both must have the same column layout. IdColumn and the reader keep raw pointers
 * into the batch, which must outlive them.
 */
#include "korvel/storage/parquet_load_input.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "korvel/base/result.h"

namespace korvel::storage {
namespace {

using core::PropertyValue;
using core::StorageError;

// How a cell is converted, settled once per column. Unusable types are kinds too rather than
// errors at binding, so such a column fails only when a non-null cell is converted; one that holds
// nothing but nulls loads without complaint.
enum class CellKind {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  Float32,
  Float64,
  Date32,
  TimestampMicros,
  Utf8,
  LargeUtf8,
  Binary,
  LargeBinary,
  FloatVector,
  NonFloatVector,  // a FixedSizeList of anything but Float32
  Unsupported,
};

CellKind cell_kind(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::BOOL: return CellKind::Bool;
    case arrow::Type::INT8: return CellKind::Int8;
    case arrow::Type::INT16: return CellKind::Int16;
    case arrow::Type::INT32: return CellKind::Int32;
    case arrow::Type::INT64: return CellKind::Int64;
    case arrow::Type::UINT8: return CellKind::UInt8;
    case arrow::Type::UINT16: return CellKind::UInt16;
    case arrow::Type::UINT32: return CellKind::UInt32;
    case arrow::Type::FLOAT: return CellKind::Float32;
    case arrow::Type::DOUBLE: return CellKind::Float64;
    case arrow::Type::DATE32: return CellKind::Date32;
    // Only the unit decides: a microsecond timestamp is accepted with or without a time zone,
    // while seconds, milliseconds and nanoseconds are refused rather than rescaled.
    case arrow::Type::TIMESTAMP:
      return static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO ? CellKind::TimestampMicros
                                                                                               : CellKind::Unsupported;
    case arrow::Type::STRING: return CellKind::Utf8;
    case arrow::Type::LARGE_STRING: return CellKind::LargeUtf8;
    case arrow::Type::BINARY: return CellKind::Binary;
    case arrow::Type::LARGE_BINARY: return CellKind::LargeBinary;
    case arrow::Type::FIXED_SIZE_LIST:
      return static_cast<const arrow::FixedSizeListType&>(type).value_type()->id() == arrow::Type::FLOAT
                 ? CellKind::FloatVector
                 : CellKind::NonFloatVector;
    // UInt64 lands here as well: values above 2^63 - 1 do not fit the signed 64-bit range that
    // holds every other integer kind.
    default: return CellKind::Unsupported;
  }
}

// The downcast is unchecked, so ArrayT must be the array class of the column's actual type; the
// switch on `kind` in Cell::convert ensures that.
template <class ArrayT>
auto value_at(const arrow::Array& array, std::int64_t row) {
  return static_cast<const ArrayT&>(array).Value(row);
}

template <class ArrayT>
core::ByteString bytes_at(const arrow::Array& array, std::int64_t row) {
  // The view points into the array's buffer; copying its bytes gives the property a value that
  // does not depend on the batch staying alive.
  const std::string_view view = static_cast<const ArrayT&>(array).GetView(row);
  return core::ByteString(view.begin(), view.end());
}

}  // namespace

// One bound column. `array` is borrowed from the batch, while `name` is the cell's own copy.
// `kind` must have been derived from this same array's type, since every cast in convert rests on
// it.
struct PropertyRowReader::Cell {
  CellKind kind;
  const arrow::Array* array;
  std::string name;

  // Expects a non-null cell and a row within the batch; PropertyRowReader::row filters the nulls
  // out beforehand. Failure is reported for the column's type or for a bad vector element.
  core::StorageResult<PropertyValue> convert(std::int64_t row) const {
    const arrow::Array& a = *array;
    switch (kind) {
      case CellKind::Bool: return PropertyValue::boolean(value_at<arrow::BooleanArray>(a, row));
      case CellKind::Int8: return PropertyValue::i64(value_at<arrow::Int8Array>(a, row));
      case CellKind::Int16: return PropertyValue::i64(value_at<arrow::Int16Array>(a, row));
      case CellKind::Int32: return PropertyValue::i64(value_at<arrow::Int32Array>(a, row));
      case CellKind::Int64: return PropertyValue::i64(value_at<arrow::Int64Array>(a, row));
      case CellKind::UInt8: return PropertyValue::i64(value_at<arrow::UInt8Array>(a, row));
      case CellKind::UInt16: return PropertyValue::i64(value_at<arrow::UInt16Array>(a, row));
      // Unsigned values widen without a sign change: a UInt32 of 4294967295 stays 4294967295 and
      // does not become -1.
      case CellKind::UInt32: return PropertyValue::i64(value_at<arrow::UInt32Array>(a, row));
      case CellKind::Float32: return PropertyValue::f64(value_at<arrow::FloatArray>(a, row));
      case CellKind::Float64: return PropertyValue::f64(value_at<arrow::DoubleArray>(a, row));
      // The stored integer is the day count since 1970-01-01, so 1970-01-02 becomes 1; nothing in
      // the property marks it as a date.
      case CellKind::Date32: return PropertyValue::i64(value_at<arrow::Date32Array>(a, row));
      // The raw count of microseconds since the epoch is kept, and the column's time zone, if it
      // has one, is dropped.
      case CellKind::TimestampMicros: return PropertyValue::i64(value_at<arrow::TimestampArray>(a, row));
      case CellKind::Utf8:
        return PropertyValue::str(std::string(static_cast<const arrow::StringArray&>(a).GetView(row)));
      case CellKind::LargeUtf8:
        return PropertyValue::str(std::string(static_cast<const arrow::LargeStringArray&>(a).GetView(row)));
      case CellKind::Binary: return PropertyValue::bytes(bytes_at<arrow::BinaryArray>(a, row));
      case CellKind::LargeBinary: return PropertyValue::bytes(bytes_at<arrow::LargeBinaryArray>(a, row));
      case CellKind::FloatVector: return vector_at(row);
      case CellKind::NonFloatVector:
        return std::unexpected(StorageError::invariant(
            fmt::format("column '{}' FixedSizeList element must be Float32, got {}", name,
                        arrow_type_name(*static_cast<const arrow::FixedSizeListType&>(*a.type()).value_type()))));
      case CellKind::Unsupported: break;
    }
    return std::unexpected(
        StorageError::invariant(fmt::format("column '{}': unsupported Arrow type {}", name, arrow_type_name(*a.type()))));
  }

  // Copies one row's slice out of the child array that all rows share. A single null element fails
  // the whole row, because a vector has no way to leave a position empty.
  core::StorageResult<PropertyValue> vector_at(std::int64_t row) const {
    const auto& list = static_cast<const arrow::FixedSizeListArray&>(*array);
    const arrow::Array& child = *list.values();
    // `kind` came from the element type that the list type declares; this looks at the child array
    // itself before the cast to FloatArray.
    if (child.type_id() != arrow::Type::FLOAT)
      return std::unexpected(StorageError::invariant(fmt::format("column '{}' FixedSizeList values must be Float32", name)));
    const auto& floats = static_cast<const arrow::FloatArray&>(child);
    // The offset counts child elements and includes the list array's own slice offset. With lists
    // of 3, row 2 of an unsliced array starts at 6 and reads elements 6, 7 and 8; if the array is
    // a slice starting at 4, the same row starts at 18.
    const std::int64_t start = list.value_offset(row);
    const std::int32_t size = list.list_type()->list_size();
    core::FloatVector out(static_cast<std::size_t>(size));
    for (std::int32_t i = 0; i < size; ++i) {
      // A null element has no value; the float in its slot is whatever the writer left there.
      if (floats.IsNull(start + i))
        return std::unexpected(StorageError::invariant(
            fmt::format("column '{}' row {}: FixedSizeList element {} is null", name, row, i)));
      out[static_cast<std::size_t>(i)] = floats.Value(start + i);
    }
    return PropertyValue::vec(std::move(out));
  }
};

core::StorageResult<IdColumn> parquet_loader_check_node_id(const arrow::RecordBatch& batch, std::string_view name) {
  const auto& fields = batch.schema()->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The search ends at the first match, whether or not its type is right, so a later column of
    // the same name goes unnoticed here; parquet_loader_check_collisions is what refuses it.
    if (fields[i]->name() != name) continue;
    const arrow::Array& column = *batch.column(static_cast<int>(i));
    if (column.type_id() != arrow::Type::FIXED_SIZE_BINARY)
      return std::unexpected(StorageError::invariant(
          fmt::format("'{}' column must be FixedSizeBinary(16), got {}", name, arrow_type_name(*column.type()))));
    const int width = static_cast<const arrow::FixedSizeBinaryType&>(*column.type()).byte_width();
    if (width != 16)
      return std::unexpected(
          StorageError::invariant(fmt::format("'{}' FixedSizeBinary width must be 16, got {}", name, width)));
    return IdColumn{static_cast<int>(i), &static_cast<const arrow::FixedSizeBinaryArray&>(column)};
  }
  return std::unexpected(StorageError::invariant(fmt::format("parquet schema is missing required '{}' column", name)));
}

core::StorageResult<std::vector<PropertyColumn>> parquet_loader_check_collisions(
    const std::vector<std::shared_ptr<arrow::Field>>& fields, std::span<const int> id_columns) {
  // Two columns of one name would both claim one property (or id); neither silently wins.
  std::unordered_set<std::string_view> seen;
  // This pass includes the identifier columns, so a second `node_id` is refused instead of turning
  // into a property. The set holds views of the field names, which `fields` keeps alive.
  for (const auto& field : fields)
    if (!seen.insert(field->name()).second)
      return std::unexpected(
          StorageError::invariant(fmt::format("parquet column '{}' appears more than once", field->name())));
  std::vector<PropertyColumn> out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const int index = static_cast<int>(i);
    // Identifier columns are skipped by position, not by name: a column called `src` is an
    // ordinary property unless its index is listed.
    if (std::find(id_columns.begin(), id_columns.end(), index) != id_columns.end()) continue;
    const std::string& name = fields[i]->name();
    if (name == "lsn" || name == "tombstone")
      return std::unexpected(
          StorageError::invariant(fmt::format("parquet column '{}' collides with engine-managed column", name)));
    // A column names a property, and property names never hold NUL.
    if (name.find('\0') != std::string::npos)
      return std::unexpected(StorageError::invariant("parquet column name must not contain a NUL byte"));
    // The index stays the position in the full schema. Fields node_id, name, age with id_columns
    // {0} give {1, "name"} and {2, "age"}.
    out.push_back(PropertyColumn{index, name});
  }
  return out;
}

PropertyRowReader::PropertyRowReader(const arrow::RecordBatch& batch, std::span<const PropertyColumn> columns) {
  cells_.reserve(columns.size());
  for (const auto& column : columns) {
    const arrow::Array* array = batch.column(column.index).get();
    // The type is examined here once, so row() only switches on the stored kind.
    cells_.push_back(Cell{cell_kind(*array->type()), array, column.name});
  }
}
// The destructor and moves are defaulted here because Cell is incomplete in the header, and
// destroying or moving a vector of cells needs the full type.
PropertyRowReader::~PropertyRowReader() = default;
PropertyRowReader::PropertyRowReader(PropertyRowReader&&) noexcept = default;
PropertyRowReader& PropertyRowReader::operator=(PropertyRowReader&&) noexcept = default;

// The first cell that cannot be converted ends the row with its error, and the partly filled map
// is discarded. A row whose cells are all null gives an empty map, not an error.
core::StorageResult<core::PropertyMap> PropertyRowReader::row(std::int64_t row) const {
  core::PropertyMap out;
  for (const Cell& cell : cells_) {
    // Null cells are skipped before their type is looked at.
    if (cell.array->IsNull(row)) continue;
    KORVEL_ASSIGN_OR_RETURN(PropertyValue value, cell.convert(row));
    out.insert_or_assign(cell.name, std::move(value));
  }
  return out;
}

core::StorageResult<core::PropertyMap> parquet_loader_column_values(std::span<const PropertyColumn> columns,
                                                                    const arrow::RecordBatch& batch,
                                                                    std::int64_t row) {
  return PropertyRowReader(batch, columns).row(row);
}

}  // namespace korvel::storage
