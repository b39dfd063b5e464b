// The YAML reader of front matter: a text becomes its first document as a plain tree of values,
// typed by the YAML 1.2 core schema. Aliases are kept as aliases (never resolved), nesting is
// bounded, and a mapping that repeats a key, at any depth, is refused with "duplicated key".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::vault {

struct YamlEntry;

struct YamlValue {
  enum class Kind { Null, Bool, Integer, Real, String, Sequence, Mapping, Alias, Bad };

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  std::string text_;  // Real: its source text; String: the string
  std::vector<YamlValue> items_;
  std::vector<YamlEntry> entries_;  // in document order

  friend bool operator==(const YamlValue&, const YamlValue&) = default;
};

struct YamlEntry {
  YamlValue key_;
  YamlValue value_;
  friend bool operator==(const YamlEntry&, const YamlEntry&) = default;
};

// Collections nested deeper than this make the text unreadable: the reader stops there.
inline constexpr int kYamlDepthLimit = 256;

// The first document of `text` (none for a text with no document), or the reader's message.
// Every document of the text must be well formed, not only the first.
std::expected<std::optional<YamlValue>, std::string> parse_yaml(std::string_view text);

}  // namespace korvel::vault
