// The compare step of a conditional put, shared by every store that checks it itself.
#pragma once

#include <optional>
#include <string>

#include "korvel/store/object_store.h"

namespace korvel::store {

// Ok when `found` (the object's metadata, or nullopt when it is missing) satisfies `expected`;
// otherwise the Precondition error whose cause is the compare-and-swap message.
Result<void> check_update(const Update& expected, const std::optional<ObjectMeta>& found, const ObjectPath& path);

// "None", or Some("...") with the text quoted and escaped.
std::string optional_debug(const std::optional<std::string>& value);
// `text` in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view text);

}  // namespace korvel::store
