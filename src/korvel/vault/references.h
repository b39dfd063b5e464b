// The scanners that find a note's outgoing references: wikilinks, embeds, markdown links to
// other notes, front-matter wikilinks and tags. Every note reference comes out as the target's
// key (a slug); results keep the first occurrence of each string, in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace re2 {
class RE2;
}

namespace korvel::vault {

// "(!?)\[\[([^\[\]\r\n]+?)\]\]": group 1 is "!" for an embed, group 2 the link text.
const re2::RE2& wikilink_re();
// "(?:^|\s)#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*)" with \s the Unicode white space:
// group 1 is the tag without its '#'.
const re2::RE2& tag_re();

struct WikilinkScan {
  std::vector<std::string> links_;
  std::vector<std::string> embeds_;
};

// Wikilinks and embeds of a body, outside code; the two lists are de-duplicated separately.
WikilinkScan scan_wikilinks_and_embeds(std::string_view body);

// The same over a body already passed through mask_code.
WikilinkScan scan_masked_wikilinks(std::string_view masked);

// The body's wikilink keys, then the keys of its markdown links to note files ("*.md",
// "*.markdown", local paths only), each key once.
std::vector<std::string> collect_markdown_links(std::string_view body);
// The same, given the body's wikilink scan.
std::vector<std::string> collect_markdown_links(std::string_view body, const WikilinkScan& wikilinks);

// One front-matter string: when it is exactly one wikilink ("[[...]]" after trimming) whose key
// is not in `seen`, the key goes into `seen` and onto `out`.
void scan_wikilinks(std::string_view value, std::unordered_set<std::string>& seen, std::vector<std::string>& out);

// Group 1 of every tag_re match over `masked` (a body passed through mask_code), in order,
// repeats included.
std::vector<std::string> scan_tags(std::string_view masked);

// The key of a markdown link destination, or none when it does not name a local note file.
std::optional<std::string> markdown_link_key(std::string_view destination);

}  // namespace korvel::vault
