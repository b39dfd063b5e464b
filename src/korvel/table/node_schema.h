// The Arrow schema of a node table: engine columns node_id, tombstone, lsn, __labels, one
// nullable `prop_<name>` column per declared property, then __overflow_json and __schema_version.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/schema.h"

namespace arrow {
class DataType;
class Schema;
}  // namespace arrow

namespace korvel::table {

inline constexpr std::string_view kNodeIdColumn = "node_id";
inline constexpr std::string_view kTombstoneColumn = "tombstone";
inline constexpr std::string_view kLsnColumn = "lsn";
inline constexpr std::string_view kLabelsColumn = "__labels";
inline constexpr std::string_view kOverflowColumn = "__overflow_json";
inline constexpr std::string_view kSchemaVersionColumn = "__schema_version";
inline constexpr std::string_view kPropertyColumnPrefix = "prop_";

std::string property_column_name(std::string_view property);

// The Arrow type of a property's column. Int8Vector widths beyond the 32-bit range are refused
// by the writer before a schema is built.
std::shared_ptr<arrow::DataType> property_arrow_type(const core::DataType& data_type);

// Pure: equal lists give equal schemas. Neither sorts, de-duplicates nor validates the list.
std::shared_ptr<arrow::Schema> node_sst_schema(std::span<const core::PropertyDefRepr> properties);

}  // namespace korvel::table
