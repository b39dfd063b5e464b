// Reading the small JSON documents the Google services answer with: the scalar fields of an
// object as text, and arrays of such objects.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::store::cloud {

using JsonFields = std::map<std::string, std::string, std::less<>>;

struct JsonDocument {
  JsonFields fields;                                    // strings and numbers (as their text) at the top level
  std::map<std::string, std::vector<JsonFields>, std::less<>> arrays;  // top-level arrays of objects
};

// Nested objects, and arrays of anything but objects, are skipped. Nullopt when the text is not a
// JSON object.
std::optional<JsonDocument> read_json_document(std::string_view text);

}  // namespace korvel::store::cloud
