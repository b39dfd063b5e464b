/*
 * Builds a ParsedNote from a file's path and text: identity from the file name, properties from
 * the front matter, links and tags from both front matter and body. The body is masked once, and
 * the tag and wikilink scans share the result. Body tags are merged into the "tags" property
 * before the final tag list is read back from it, so the property and the list agree on the
 * strings they hold.
 */
#include <span>
#include <unordered_set>

#include "korvel/base/blake3.h"
#include "korvel/base/hex.h"
#include "korvel/vault/code_mask.h"
#include "korvel/vault/front_matter.h"
#include "korvel/vault/parsed_note.h"
#include "korvel/vault/references.h"
#include "korvel/vault/slug.h"

namespace korvel::vault {
namespace {

using core::PropertyList;
using core::PropertyMap;
using core::PropertyValue;

PropertyMap front_matter_properties(std::string_view yaml) {
  PropertyMap properties;
  const auto doc = read_front_matter(yaml);
  if (!doc) return properties;
  for (const YamlEntry& entry : doc->entries_) {
    // "title", "path" and "body" are not reserved and do pass here; parse_note later replaces the
    // last two and keeps a string title.
    if (entry.key_.kind_ != YamlValue::Kind::String || is_reserved_front_matter_key(entry.key_.text_)) continue;
    if (auto value = yaml_to_property(entry.value_)) properties.insert_or_assign(entry.key_.text_, std::move(*value));
  }
  return properties;
}

// Wikilinks written as front-matter values: whole string values, and string elements of lists.
std::vector<std::string> front_matter_links(const PropertyMap& properties) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& [name, value] : properties) {
    // These names have uses of their own, so a title written as "[[x]]" makes no link.
    if (name == "tags" || name == "path" || name == "body" || name == "title" || name == "aliases") continue;
    if (const auto* s = value.get_if<std::string>()) {
      scan_wikilinks(*s, seen, out);
    } else if (const auto* list = value.get_if<PropertyList>()) {
      for (const PropertyValue& item : *list) {
        // Only direct string elements count; strings in deeper lists or maps are not searched.
        if (const auto* si = item.get_if<std::string>()) scan_wikilinks(*si, seen, out);
      }
    }
  }
  return out;
}

std::string stem_of(std::string_view rel_path) {
  // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken.
  std::string_view last = rel_path.substr(rel_path.rfind('/') + 1);
  // "a/Plan.md" gives "Plan"; ".md" alone gives an empty stem and so an empty key.
  if (last.size() >= 3 && last.ends_with(".md")) {
    last.remove_suffix(3);
  } else if (last.size() >= 9 && last.ends_with(".markdown")) {
    last.remove_suffix(9);
  }
  return std::string(last);
}

template <class T>
std::vector<T> unique_in_order(std::vector<T> items) {
  std::vector<T> out;
  std::unordered_set<T> seen;
  for (T& item : items) {
    // insert copies the item into the set, so moving the original out afterwards leaves the set
    // intact.
    if (seen.insert(item).second) out.push_back(std::move(item));
  }
  return out;
}

// Merges the body's tags into the "tags" property; a "tags" of a kind other than a string or a
// list is left alone.
void merge_body_tags(PropertyMap& properties, const std::vector<std::string>& body_tags) {
  // Returning early keeps a note without body tags from gaining an empty "tags" list or having its
  // string turned into a list.
  if (body_tags.empty()) return;
  auto it = properties.find("tags");
  if (it == properties.end()) {
    PropertyList list;
    for (const std::string& t : body_tags) list.push_back(PropertyValue::str(t));
    properties.emplace("tags", PropertyValue::list(std::move(list)));
  } else if (const auto* s = it->second.get_if<std::string>()) {
    // The single string becomes the first element: "work" with body tags work and home gives
    // [work, home].
    PropertyList list{PropertyValue::str(*s)};
    for (const std::string& t : body_tags) {
      if (t != *s) list.push_back(PropertyValue::str(t));
    }
    // s points into the value replaced here, so the list has to be complete before this
    // assignment.
    it->second = PropertyValue::list(std::move(list));
  } else if (auto* existing = it->second.get_if<PropertyList>()) {
    // The set holds only the front matter's strings and is not extended in the loop below, so
    // body_tags must come without repeats, as parse_note passes them.
    std::unordered_set<std::string> present;
    for (const PropertyValue& v : *existing) {
      if (const auto* sv = v.get_if<std::string>()) present.insert(*sv);
    }
    for (const std::string& t : body_tags) {
      if (!present.contains(t)) existing->push_back(PropertyValue::str(t));
    }
  }
}

// A single string counts as a list of one; other kinds and elements that are not strings give
// nothing.
std::vector<std::string> strings_of(const PropertyMap& properties, std::string_view name) {
  std::vector<std::string> out;
  auto it = properties.find(name);
  if (it == properties.end()) return out;
  if (const auto* s = it->second.get_if<std::string>()) {
    out.push_back(*s);
  } else if (const auto* list = it->second.get_if<PropertyList>()) {
    for (const PropertyValue& v : *list) {
      if (const auto* sv = v.get_if<std::string>()) out.push_back(*sv);
    }
  }
  return out;
}

}  // namespace

bool is_reserved_front_matter_key(std::string_view key) {
  return key == "content_hash" || key == "key" || key == "lsn" || key == "tombstone" || key == "node_id" ||
         key.starts_with("__") || key.starts_with("prop_");
}

// The id depends on the key alone: "a/Plan.md" and "b/plan.md" both have the key "plan" and share
// one id.
core::NodeId note_node_id(std::string_view key) {
  const base::Blake3Digest digest = base::blake3(key);
  return core::NodeId::from_bytes(std::span<const std::uint8_t, 16>(digest.data(), 16));
}

ParsedNote parse_note(std::string_view rel_path, std::string_view content) {
  ParsedNote note;
  note.rel_path_ = std::string(rel_path);
  const FrontMatterSplit split = split_front_matter(content);
  PropertyMap& properties = note.properties_;
  if (split.present_) properties = front_matter_properties(split.yaml_);

  // Gathered before the note's own values are stored: "key" is not among the names the scan skips,
  // so a file named "[[x]].md" would otherwise link to "x".
  const std::vector<std::string> fm_links = front_matter_links(properties);

  note.stem_ = stem_of(rel_path);
  note.key_ = slugify(note.stem_);
  auto title = properties.find("title");
  // A title of another kind, such as the number 2024, gives way to the stem; an empty string is
  // kept.
  if (title == properties.end() || !title->second.holds<std::string>()) {
    properties.insert_or_assign("title", PropertyValue::str(note.stem_));
  }
  properties.insert_or_assign("path", PropertyValue::str(note.rel_path_));
  properties.insert_or_assign("body", PropertyValue::str(std::string(split.body_)));
  properties.insert_or_assign("key", PropertyValue::str(note.key_));
  // The hash covers the whole text, front matter included, so an edit to either part changes it.
  properties.insert_or_assign("content_hash", PropertyValue::str(base::to_hex(base::blake3(content))));

  const std::string masked = mask_code(split.body_);
  merge_body_tags(properties, unique_in_order(scan_tags(masked)));

  WikilinkScan wikilinks = scan_masked_wikilinks(masked);
  // This takes the unmasked body, because the markdown parser recognizes code by itself.
  note.links_ = collect_markdown_links(split.body_, wikilinks);
  {
    std::unordered_set<std::string> present(note.links_.begin(), note.links_.end());
    for (const std::string& key : fm_links) {
      // Body links [a, b] and front-matter links [b, c] give [a, b, c].
      if (present.insert(key).second) note.links_.push_back(key);
    }
  }
  note.embeds_ = std::move(wikilinks.embeds_);

  // Read after the merge, so front-matter tags come before those found only in the body.
  note.tags_ = unique_in_order(strings_of(properties, "tags"));
  std::vector<std::string> aliases;
  for (const std::string& a : strings_of(properties, "aliases")) {
    std::string slug = slugify(a);
    // An alias such as "___" has an empty slug, which no link could name.
    if (!slug.empty()) aliases.push_back(std::move(slug));
  }
  note.aliases_ = unique_in_order(std::move(aliases));
  note.node_id_ = note_node_id(note.key_);
  return note;
}

}  // namespace korvel::vault
