/*
 * Builds the Arrow schema a node table is written with: engine columns surround the property
 * columns, which keep the order of the list given. The writer checks each batch against this
 * schema. It also finds a property's column again by the same name and type functions, so a change
 * to either reaches its sketches and statistics too.
 */
#include "korvel/table/node_schema.h"

#include <arrow/type.h>

#include <vector>

namespace korvel::table {

// The prefix keeps properties apart from engine columns: a property "lsn" becomes "prop_lsn" and
// cannot collide with "lsn".
std::string property_column_name(std::string_view property) {
  std::string name(kPropertyColumnPrefix);
  name.append(property);
  return name;
}

std::shared_ptr<arrow::DataType> property_arrow_type(const core::DataType& data_type) {
  using core::DataTypeKind;
  switch (data_type.kind_) {
    case DataTypeKind::Bool: return arrow::boolean();
    case DataTypeKind::Int32: return arrow::int32();
    case DataTypeKind::Int64: return arrow::int64();
    case DataTypeKind::Float32: return arrow::float32();
    case DataTypeKind::Float64: return arrow::float64();
    case DataTypeKind::Utf8: return arrow::utf8();
    case DataTypeKind::LargeUtf8: return arrow::large_utf8();
    case DataTypeKind::Binary: return arrow::binary();
    // Shares its Arrow type with Utf8, so the column type alone cannot tell the two apart; that
    // takes the declared kind.
    case DataTypeKind::Json: return arrow::utf8();
    case DataTypeKind::Date32: return arrow::date32();
    case DataTypeKind::TimestampMicrosUtc: return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    case DataTypeKind::FloatVector:
      return arrow::fixed_size_list(arrow::field("item", arrow::float32(), /*nullable=*/false),
                                    static_cast<std::int32_t>(data_type.dim_));
    // Each cell is four bytes wider than the dimension. The sum is taken in 64 bits before
    // narrowing: 2147483643 gives 2147483647, the largest width that fits.
    case DataTypeKind::Int8Vector:
      return arrow::fixed_size_binary(static_cast<std::int32_t>(std::int64_t{data_type.dim_} + 4));
  }
  return arrow::null();
}

std::shared_ptr<arrow::Schema> node_sst_schema(std::span<const core::PropertyDefRepr> properties) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  // Four engine columns before the properties and two after them.
  fields.reserve(properties.size() + 6);
  fields.push_back(arrow::field(std::string(kNodeIdColumn), arrow::fixed_size_binary(16), false));
  fields.push_back(arrow::field(std::string(kTombstoneColumn), arrow::boolean(), false));
  fields.push_back(arrow::field(std::string(kLsnColumn), arrow::uint64(), false));
  fields.push_back(arrow::field(std::string(kLabelsColumn),
                                arrow::list(arrow::field("item", arrow::uint32(), true)), false));
  for (const auto& property : properties)
    fields.push_back(arrow::field(property_column_name(property.name_),
                                  property_arrow_type(property.data_type_), true));
  fields.push_back(arrow::field(std::string(kOverflowColumn), arrow::utf8(), true));
  fields.push_back(arrow::field(std::string(kSchemaVersionColumn), arrow::uint64(), false));
  return arrow::schema(std::move(fields));
}

}  // namespace korvel::table
