// Decoding of stored property-map objects (the overflow cells of node tables) in one pass over the
// text, without a token list, building only the properties the caller keeps.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "korvel/core/json_error.h"
#include "korvel/core/property_value.h"

namespace korvel::core {

// Which top-level names a decode keeps; every name when empty.
using PropertyNameFilter = std::function<bool(std::string_view)>;

// The map property_map_from_json_text reads from `text`, restricted to the names `keep` admits.
// Values of the other names are checked as strictly but not built. Texts of the common shape are
// read in a single pass; anything else (malformed text, rare escapes, deep nesting, numbers near
// the limits) is read by the general reader, so answers and error texts never differ from it.
JsonResult<PropertyMap> decode_property_map_text(std::string_view text, const PropertyNameFilter& keep = {});

// The single pass alone: absent where it leaves the text to the general reader.
std::optional<PropertyMap> read_property_map_single_pass(std::string_view text, const PropertyNameFilter& keep = {});

// Where the single pass builds the members of a map, in text order.
class PropertySlots {
 public:
  virtual ~PropertySlots() = default;
  // The place to build the value of the next member, named `name`; it holds Null when handed
  // out and is not asked for again before that value is complete. A repeated name comes again
  // (the last one counts).
  virtual PropertyValue& next(std::string_view name) = 0;
};

// The single pass building each member in `slots` instead of a map. False where it leaves the
// text to the general reader; members met before that point have been handed out already.
bool read_property_map_single_pass_into(std::string_view text, PropertySlots& slots);

}  // namespace korvel::core
