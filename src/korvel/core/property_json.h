// The tagged property JSON: plain JSON for null, booleans, integers, floats, strings and float
// vectors (a plain array); a one-key object "$bytes", "$i8vec", "$date", "$datetime", "$list" or
// "$map" for the rest. Used by the write records and by JSON-typed table cells.
#pragma once

#include <string>
#include <string_view>

#include "korvel/core/json_reader.h"
#include "korvel/core/property_value.h"

namespace korvel::core {

// Never fail. A NaN or infinite F64 is written as null (and so reads back as Null); so is a
// non-finite vector element or scale, which the reader then refuses: callers that store the
// text use the checked form below.
void property_value_to_json(const PropertyValue& value, std::string& out);
void property_map_to_json(const PropertyMap& map, std::string& out);

// As property_map_to_json, but refuses what the reader could not read back: a non-finite vector
// element or int8-vector scale, or nesting beyond the reader's budget when the map stands
// `enclosing_depth` arrays/objects deep in its document.
JsonResult<void> property_map_to_json_checked(const PropertyMap& map, int enclosing_depth, std::string& out);

// Read one value / one object (a plain JSON object: keys are property names, the last of a
// repeated name wins) from a reader positioned before it.
JsonResult<PropertyValue> property_value_from_json(JsonReader& reader);
JsonResult<PropertyMap> property_map_from_json(JsonReader& reader);

// The text of one cell: one value and nothing but white space after it.
JsonResult<PropertyValue> property_value_from_json_text(std::string_view text);
JsonResult<PropertyMap> property_map_from_json_text(std::string_view text);

}  // namespace korvel::core
