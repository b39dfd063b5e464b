/*
 * Separates a note's text into its YAML block and its body, reads the block's top-level mapping
 * and turns YAML values into property values. The block is parsed as it stands and, only when the
 * parser reports a repeated key, once more after keep_last_keys has rewritten the text. Conversion
 * walks the parsed tree recursively and drops what has no property form, so one bad value does not
 * cost its siblings. The split holds views into the caller's text, which must outlive it.
 */
#include "korvel/vault/front_matter.h"

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "korvel/base/utf8.h"
#include "korvel/vault/text.h"

namespace korvel::vault {
namespace {

// Lines of `text`, each with its '\n'; the last may lack one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Both uses pass at least one byte, so there is something to decode; bytes that do not decode
// count as no space.
bool starts_with_space(std::string_view line) {
  std::size_t pos = 0;
  const auto c = base::decode_utf8(line, pos);
  return c && base::is_unicode_whitespace(*c);
}

// The key of a top-level key line, or none for any other line.
std::optional<std::string_view> key_of_line(std::string_view line) {
  // Comments, list items and indented lines belong to the key above them, so they must not open an
  // entry of their own.
  if (line.empty() || line[0] == '#' || line[0] == '-' || starts_with_space(line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (colon + 1 < line.size() && !starts_with_space(line.substr(colon + 1))) return std::nullopt;
  const std::string_view key = trim_unicode(line.substr(0, colon));
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<double> decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  double v = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading '+', hence the strip above. p must reach the end, or "1.5x" would
  // pass as 1.5.
  auto [p, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  // Infinity and not-a-number words are YAML reals but no decimal number; a decimal number too
  // large for a double would be stored as null, so it gives nothing either.
  if (ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  for (char c : text) {
    if (c == 'i' || c == 'I' || c == 'n' || c == 'N') return std::nullopt;
  }
  return v;
}

// nesting counts the collections around the value. A list or map is refused at 62, so collections
// sit at 0 to 61, and a scalar inside the innermost one still converts.
std::optional<core::PropertyValue> convert(const YamlValue& value, int nesting) {
  using Kind = YamlValue::Kind;
  switch (value.kind_) {
    case Kind::Integer:
      return core::PropertyValue::i64(value.integer_);
    case Kind::Real:
      if (auto d = decimal(value.text_)) return core::PropertyValue::f64(*d);
      return std::nullopt;
    case Kind::String:
      return core::PropertyValue::str(value.text_);
    case Kind::Bool:
      return core::PropertyValue::boolean(value.boolean_);
    case Kind::Sequence: {
      if (nesting >= kMaxPropertyNesting) return std::nullopt;
      core::PropertyList list;
      for (const YamlValue& item : value.items_) {
        // Dropped elements leave no gap: [1, null, 2] becomes [1, 2], and a list of nulls becomes
        // an empty list.
        if (auto v = convert(item, nesting + 1)) list.push_back(std::move(*v));
      }
      return core::PropertyValue::list(std::move(list));
    }
    case Kind::Mapping: {
      if (nesting >= kMaxPropertyNesting) return std::nullopt;
      core::PropertyMap map;
      for (const YamlEntry& e : value.entries_) {
        if (e.key_.kind_ != Kind::String) continue;
        if (auto v = convert(e.value_, nesting + 1)) map.insert_or_assign(e.key_.text_, std::move(*v));
      }
      return core::PropertyValue::map(std::move(map));
    }
    case Kind::Null:
    case Kind::Alias:
    case Kind::Bad:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<YamlValue> mapping_only(std::optional<YamlValue> doc) {
  if (doc && doc->kind_ == YamlValue::Kind::Mapping) return doc;
  return std::nullopt;
}

}  // namespace

FrontMatterSplit split_front_matter(std::string_view content) {
  FrontMatterSplit split;
  // Until a closing line turns up the whole text is the body, so an unclosed block stays part of
  // the note.
  split.body_ = content;
  std::size_t open_len = 0;
  if (content.starts_with("---\n")) {
    open_len = 4;
  } else if (content.starts_with("---\r\n")) {
    open_len = 5;
  } else {
    return split;
  }
  const std::string_view rest = content.substr(open_len);
  std::size_t start = 0;
  while (start < rest.size()) {
    const std::size_t nl = rest.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
    // Only the end is trimmed, so an indented "---" does not close the block. The line end goes
    // with the trimmed white space, which lets "---\r\n" match.
    if (trim_unicode_end(rest.substr(start, end - start)) == "---") {
      split.present_ = true;
      split.yaml_ = rest.substr(0, start);
      split.body_ = rest.substr(end);
      return split;
    }
    start = end;
  }
  return split;
}

std::string keep_last_keys(std::string_view yaml) {
  struct Entry {
    std::optional<std::string_view> key;
    std::size_t begin;
    std::size_t end;
  };
  // Entry 0 has no key and collects the lines before the first one; it also keeps entries.back()
  // valid from the first line on.
  std::vector<Entry> entries{{std::nullopt, 0, 0}};
  std::size_t offset = 0;
  for (std::string_view line : split_lines(yaml)) {
    // A new entry starts empty; the update of end below stretches it over this line and each later
    // one up to the next key.
    if (auto key = key_of_line(line)) entries.push_back({key, offset, offset});
    offset += line.size();
    entries.back().end = offset;
  }
  std::unordered_map<std::string_view, std::size_t> last;
  // Later indexes overwrite earlier ones. "a: 1\nb: 2\na: 3\n" gives entries 1 to 3 and last["a"]
  // = 3, so the output is "b: 2\na: 3\n".
  for (std::size_t i = 1; i < entries.size(); ++i) last[*entries[i].key] = i;
  std::string out;
  out.reserve(yaml.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || last[*entries[i].key] == i) out.append(yaml.substr(entries[i].begin, entries[i].end - entries[i].begin));
  }
  return out;
}

std::optional<YamlValue> read_front_matter(std::string_view yaml) {
  auto doc = parse_yaml(yaml);
  if (doc) return mapping_only(std::move(*doc));
  // The retry depends on the wording of the parser's message; dropping keys is no cure for other
  // errors.
  if (doc.error().find("duplicated key") == std::string::npos) return std::nullopt;
  auto again = parse_yaml(keep_last_keys(yaml));
  // A key repeated inside a nested map is not reduced by keep_last_keys, so the second parse can
  // fail as well.
  if (!again) return std::nullopt;
  return mapping_only(std::move(*again));
}

std::optional<core::PropertyValue> yaml_to_property(const YamlValue& value) { return convert(value, 0); }

}  // namespace korvel::vault
