// Cell decoders of node tables: typed property cells, Json cells, the overflow object and the
// label ids, turned back into property values and label names.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/json_error.h"
#include "korvel/core/property_value.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace korvel::table {

// Label names ascending by bytes, without duplicates.
using LabelSet = std::set<std::string, std::less<>>;

// Absent for a null cell (whatever the array kind); otherwise the array must be of the kind the
// node table layout gives `data_type`, checked before any value is touched.
core::StorageResult<std::optional<core::PropertyValue>> decode_property_column(const arrow::Array& column,
                                                                               std::int64_t row,
                                                                               const core::DataType& data_type);

// One tagged property JSON value; only white space may follow it.
core::JsonResult<core::PropertyValue> decode_json_cell(std::string_view text);
// One JSON object of tagged property JSON values; only white space may follow it.
core::JsonResult<core::PropertyMap> decode_overflow_json(std::string_view text);

// Inserts every entry of `from` into `into`, replacing entries of the same name.
void merge_property_maps(core::PropertyMap from, core::PropertyMap& into);

// The names of the row's label ids; whatever cannot be read as ids counts as none.
LabelSet decode_labels_cell(const arrow::RecordBatch& batch, std::int64_t row,
                            std::span<const std::string> label_dict, std::string_view fallback_label);
// The same for a labels column found once per batch (null when the batch has none); the batch
// keeps the column alive.
const arrow::Array* labels_column_of(const arrow::RecordBatch& batch);
LabelSet decode_labels_cell(const arrow::Array* labels_column, std::int64_t row,
                            std::span<const std::string> label_dict, std::string_view fallback_label);
// The row's label ids in stored order, appended to `ids`: none when the column is missing or of
// another kind, or the cell is null.
void label_ids_of_cell(const arrow::Array* labels_column, std::int64_t row, std::vector<std::uint32_t>& ids);

// Ids beyond the dictionary are skipped; an empty result becomes {fallback_label} when that is
// not empty.
LabelSet resolve_label_ids(std::span<const std::uint32_t> ids, std::span<const std::string> label_dict,
                           std::string_view fallback_label);

}  // namespace korvel::table
