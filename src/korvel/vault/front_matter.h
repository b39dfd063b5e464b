// Front matter: the YAML block that may open a note, and its values as node properties.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/property_value.h"
#include "korvel/vault/yaml_document.h"

namespace korvel::vault {

struct FrontMatterSplit {
  bool present_ = false;
  std::string_view yaml_;  // between the opening and the closing line, line ends kept
  std::string_view body_;  // after the closing line; the whole text when there is no front matter
};

// Front matter opens with exactly "---\n" or "---\r\n" and closes at the first later line that is
// "---" once trailing white space is removed; without a closing line there is none.
FrontMatterSplit split_front_matter(std::string_view content);

// The YAML text with only the last occurrence of each top-level key: its key lines and the lines
// that belong to them. Lines before the first key line are kept.
std::string keep_last_keys(std::string_view yaml);

// The mapping the front matter holds: its first document, read again with repeated top-level
// keys reduced to their last occurrence when the reader refuses a repeated key. None when the
// text cannot be read or its first document is not a mapping.
std::optional<YamlValue> read_front_matter(std::string_view yaml);

// The most list and map levels one property value may nest and still be read back from a node
// record: the record object and its property map take two of the JSON reader's budget of 127,
// and each list or map level takes two more (its tag object and the array or object inside).
inline constexpr int kMaxPropertyNesting = 62;

// A property value for a YAML value: integers, reals with a decimal text (finite ones), strings,
// booleans, and lists and maps of what converts. Null, aliases, bad values, other reals and
// collections nested past kMaxPropertyNesting give none; in a list or map they are left out, and
// only string keys are kept.
std::optional<core::PropertyValue> yaml_to_property(const YamlValue& value);

}  // namespace korvel::vault
