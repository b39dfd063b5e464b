// One parsed note: what the graph building needs of a note file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"

namespace korvel::vault {

struct ParsedNote {
  std::string key_;       // slugify(stem): how links name this note; may be empty
  std::string stem_;      // the file name less ".md" or ".markdown"
  std::string rel_path_;  // as the walk gave it
  // Target keys: body wikilinks, then markdown links to notes, then front-matter wikilinks.
  std::vector<std::string> links_;
  std::vector<std::string> embeds_;   // target keys of "![[...]]"
  std::vector<std::string> tags_;     // as written, from the final "tags" property
  std::vector<std::string> aliases_;  // slugs of the front matter's "aliases", none empty
  core::NodeId node_id_;              // the first 16 bytes of BLAKE3(key)
  // Front-matter values (less the engine's reserved names), "title", "path", "body", "key",
  // "content_hash" and, when the body carries tags, "tags".
  core::PropertyMap properties_;

  friend bool operator==(const ParsedNote&, const ParsedNote&) = default;
};

// Never fails: a front matter that cannot be read contributes no properties.
ParsedNote parse_note(std::string_view rel_path, std::string_view content);

// The node id of a note key: the first 16 bytes of its BLAKE3 digest.
core::NodeId note_node_id(std::string_view key);

// Front-matter keys that never become properties: the engine's own names.
bool is_reserved_front_matter_key(std::string_view key);

}  // namespace korvel::vault
