/*
 * Turns the cells of Arrow node-table batches back into property values, property maps and label
 * names. A property cell is dispatched on its declared data type, and the array's real type is
 * compared before any cast, so a batch that disagrees with its schema gives an invariant error
 * instead of a misread value. Labels take a lenient path: find the column, collect the row's ids,
 * then resolve them through a dictionary. The functions share no state, so a caller may look the
 * labels column up once and use it for all rows of the batch.
 */
#include "korvel/table/node_decode.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "korvel/core/property_json.h"
#include "korvel/core/property_map_decoder.h"
#include "korvel/table/node_schema.h"

namespace korvel::table {
namespace {

using core::DataTypeKind;
using core::PropertyValue;
using core::StorageError;

std::unexpected<StorageError> invariant(std::string message) {
  return std::unexpected(StorageError::invariant(std::move(message)));
}

// The static_cast checks nothing itself; comparing the type id first is what makes it valid. Null
// tells the caller to report the mismatch.
template <class ArrayT>
const ArrayT* as(const arrow::Array& column, arrow::Type::type type) {
  return column.type_id() == type ? static_cast<const ArrayT*>(&column) : nullptr;
}

}  // namespace

core::StorageResult<std::optional<PropertyValue>> decode_property_column(const arrow::Array& column,
                                                                         std::int64_t row,
                                                                         const core::DataType& data_type) {
  // Arrow's IsNull and Value do no bounds check, so the row must be checked before either is
  // called.
  if (row < 0 || row >= column.length())
    return invariant(fmt::format("row {} outside a column of {} rows", row, column.length()));
  // From here on the cell is known to be present, so the cases below read it without asking again.
  if (column.IsNull(row)) return std::nullopt;
  switch (data_type.kind_) {
    case DataTypeKind::Bool:
      if (auto* a = as<arrow::BooleanArray>(column, arrow::Type::BOOL)) return PropertyValue::boolean(a->Value(row));
      return invariant("expected BooleanArray");
    // Int32 and Int64 cells both become i64 values; the column's width does not survive in the
    // result.
    case DataTypeKind::Int32:
      if (auto* a = as<arrow::Int32Array>(column, arrow::Type::INT32)) return PropertyValue::i64(a->Value(row));
      return invariant("expected Int32Array");
    case DataTypeKind::Int64:
      if (auto* a = as<arrow::Int64Array>(column, arrow::Type::INT64)) return PropertyValue::i64(a->Value(row));
      return invariant("expected Int64Array");
    case DataTypeKind::Float32:
      if (auto* a = as<arrow::FloatArray>(column, arrow::Type::FLOAT)) return PropertyValue::f64(a->Value(row));
      return invariant("expected Float32Array");
    case DataTypeKind::Float64:
      if (auto* a = as<arrow::DoubleArray>(column, arrow::Type::DOUBLE)) return PropertyValue::f64(a->Value(row));
      return invariant("expected Float64Array");
    case DataTypeKind::Utf8:
      // GetView points into the array's buffer; the std::string copy lets the value outlive the
      // batch.
      if (auto* a = as<arrow::StringArray>(column, arrow::Type::STRING))
        return PropertyValue::str(std::string(a->GetView(row)));
      return invariant("expected StringArray");
    case DataTypeKind::LargeUtf8:
      if (auto* a = as<arrow::LargeStringArray>(column, arrow::Type::LARGE_STRING))
        return PropertyValue::str(std::string(a->GetView(row)));
      return invariant("expected LargeStringArray");
    case DataTypeKind::Binary:
      if (auto* a = as<arrow::BinaryArray>(column, arrow::Type::BINARY)) {
        const std::string_view v = a->GetView(row);
        return PropertyValue::bytes(core::ByteString(v.begin(), v.end()));
      }
      return invariant("expected BinaryArray");
    case DataTypeKind::Date32:
      if (auto* a = as<arrow::Date32Array>(column, arrow::Type::DATE32)) return PropertyValue::date(a->Value(row));
      return invariant("expected Date32Array");
    case DataTypeKind::TimestampMicrosUtc:
      // The TIMESTAMP type id covers every time unit, so the unit is checked too: a column of
      // seconds would otherwise be read as microseconds, a million times too small.
      if (auto* a = as<arrow::TimestampArray>(column, arrow::Type::TIMESTAMP);
          a && static_cast<const arrow::TimestampType&>(*a->type()).unit() == arrow::TimeUnit::MICRO)
        return PropertyValue::datetime(a->Value(row));
      return invariant("expected TimestampMicrosecondArray");
    case DataTypeKind::FloatVector: {
      auto* list = as<arrow::FixedSizeListArray>(column, arrow::Type::FIXED_SIZE_LIST);
      if (!list) return invariant("expected FixedSizeListArray");
      auto* items = as<arrow::FloatArray>(*list->values(), arrow::Type::FLOAT);
      if (!items) return invariant("expected inner Float32Array");
      const std::int64_t size = list->list_type()->list_size();
      if (size != static_cast<std::int64_t>(data_type.dim_))
        return invariant(fmt::format("FloatVector dim mismatch: expected {}, got {}", data_type.dim_, size));
      // values() is the child array of the whole column and ignores slicing, while value_offset
      // includes the slice's start. With 3 elements per cell and a slice starting at row 2, row 1
      // begins at item (2 + 1) * 3 = 9.
      const std::int64_t start = list->value_offset(row);
      if (start < 0 || start + size > items->length())
        return invariant(fmt::format("FloatVector cell [{}, +{}) outside {} items", start, size, items->length()));
      core::FloatVector values(static_cast<std::size_t>(size));
      for (std::int64_t i = 0; i < size; ++i) values[static_cast<std::size_t>(i)] = items->Value(start + i);
      return PropertyValue::vec(std::move(values));
    }
    case DataTypeKind::Int8Vector: {
      auto* cells = as<arrow::FixedSizeBinaryArray>(column, arrow::Type::FIXED_SIZE_BINARY);
      if (!cells) return invariant("expected FixedSizeBinaryArray");
      // A cell is a 4-byte scale followed by one byte per element, so dimension 128 needs a width
      // of 132.
      const std::uint64_t want = std::uint64_t{data_type.dim_} + 4;
      const auto width = static_cast<std::uint64_t>(cells->byte_width());
      if (width != want) return invariant(fmt::format("Int8Vector byte width mismatch: expected {}, got {}", want, width));
      const std::uint8_t* cell = cells->GetValue(row);
      std::uint32_t bits = 0;
      // Taking the highest byte first reads the scale as little-endian on any host: bytes 00 00 80
      // 3f give 0x3f800000, which is 1.0f.
      for (int i = 3; i >= 0; --i) bits = (bits << 8) | cell[i];
      std::vector<std::int8_t> codes(data_type.dim_);
      // An empty vector's data() may be null, which memcpy does not allow even for a length of 0.
      if (!codes.empty()) std::memcpy(codes.data(), cell + 4, codes.size());
      return PropertyValue::vec_i8(std::move(codes), std::bit_cast<float>(bits));
    }
    case DataTypeKind::Json: {
      auto* a = as<arrow::StringArray>(column, arrow::Type::STRING);
      if (!a) return invariant("expected StringArray for Json");
      auto value = decode_json_cell(a->GetView(row));
      // The JSON error is converted, since this function reports through StorageResult.
      if (!value) return std::unexpected(StorageError(std::move(value).error()));
      return std::move(*value);
    }
  }
  // Reached only for a kind without a case above. With no default label, the compiler can warn
  // when an enumerator is left out.
  return invariant("unknown data type");
}

core::JsonResult<PropertyValue> decode_json_cell(std::string_view text) {
  return core::property_value_from_json_text(text);
}

core::JsonResult<core::PropertyMap> decode_overflow_json(std::string_view text) {
  return core::decode_property_map_text(text);
}

// `from` is taken by value so that its values can be moved out. Merging {x: 1} into {x: 2, y: 3}
// leaves {x: 1, y: 3}.
void merge_property_maps(core::PropertyMap from, core::PropertyMap& into) {
  for (auto& [name, value] : from) into.insert_or_assign(name, std::move(value));
}

// Searches for the column by name on each call; over many rows, call labels_column_of once and use
// the other overload.
LabelSet decode_labels_cell(const arrow::RecordBatch& batch, std::int64_t row, std::span<const std::string> label_dict,
                            std::string_view fallback_label) {
  return decode_labels_cell(labels_column_of(batch), row, label_dict, fallback_label);
}

const arrow::Array* labels_column_of(const arrow::RecordBatch& batch) {
  return batch.GetColumnByName(std::string(kLabelsColumn)).get();
}

LabelSet decode_labels_cell(const arrow::Array* column, std::int64_t row, std::span<const std::string> label_dict,
                            std::string_view fallback_label) {
  std::vector<std::uint32_t> ids;
  label_ids_of_cell(column, row, ids);
  return resolve_label_ids(ids, label_dict, fallback_label);
}

// Each failed check leaves `ids` as it was. Nothing is cleared here, so a caller reusing the
// vector from row to row must empty it itself.
void label_ids_of_cell(const arrow::Array* column, std::int64_t row, std::vector<std::uint32_t>& ids) {
  if (column && column->type_id() == arrow::Type::LIST && row >= 0 && row < column->length() && !column->IsNull(row)) {
    const auto& list = static_cast<const arrow::ListArray&>(*column);
    if (list.values()->type_id() == arrow::Type::UINT32) {
      const auto& items = static_cast<const arrow::UInt32Array&>(*list.values());
      const std::int64_t start = list.value_offset(row);
      const std::int64_t end = start + list.value_length(row);
      // The range is clamped to the child array at both ends, so bad list offsets shorten the
      // result instead of reading outside it.
      for (std::int64_t i = std::max<std::int64_t>(start, 0); i < end && i < items.length(); ++i)
        if (!items.IsNull(i)) ids.push_back(items.Value(i));
    }
  }
}

// With the dictionary [A, B], ids 1, 5, 1 give {B}: 5 is out of range and the set merges the
// repeat. Id 5 alone gives the fallback, just as no ids at all would.
LabelSet resolve_label_ids(std::span<const std::uint32_t> ids, std::span<const std::string> label_dict,
                           std::string_view fallback_label) {
  LabelSet names;
  for (std::uint32_t id : ids)
    if (id < label_dict.size()) names.insert(label_dict[id]);
  if (names.empty() && !fallback_label.empty()) names.emplace(fallback_label);
  return names;
}

}  // namespace korvel::table
