/*
 * Finds the references in note text and reduces each note target to its slug key. Wikilinks,
 * embeds and tags are matched by RE2 over masked text, markdown links by walking the cmark tree of
 * the unmasked body, and front-matter strings by a check of their brackets. collect_markdown_links
 * starts from the wikilink keys and adds to them, so a key found both ways appears once, at its
 * wikilink place. Tags are the exception to de-duplication: scan_tags leaves repeats to its
 * caller.
 */
#include "korvel/vault/references.h"

#include <cmark-gfm.h>
#include <re2/re2.h>

#include <memory>

#include "korvel/base/hex.h"
#include "korvel/vault/code_mask.h"
#include "korvel/vault/slug.h"
#include "korvel/vault/text.h"

namespace korvel::vault {
namespace {

// seen must already hold every key in out; one missing from it could be appended a second time.
void push_unique(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::string key) {
  if (seen.insert(key).second) out.push_back(std::move(key));
}

// cmark allocates its trees and iterators itself, so they go back through its own free functions
// and not through delete.
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// suffix must be given in lower case, since only the letters of s are folded: "A.MD" matches
// ".md".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != suffix[i]) return false;
  }
  return true;
}

std::string percent_decode(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    // Two characters must follow the '%'. A cut-off or malformed escape stays as text, so "100%"
    // comes through unchanged while "a%20b" becomes "a b".
    if (part[i] == '%' && i + 2 < part.size()) {
      const int hi = base::hex_digit_value(part[i + 1]);
      const int lo = base::hex_digit_value(part[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += part[i];
  }
  // Decoded bytes need not be UTF-8: "%FF" yields a lone byte, which becomes U+FFFD here before
  // slugify sees it.
  return lossy_utf8(out);
}

// Every non-overlapping match, left to right. Matching continues inside the whole text, so '^'
// stays the start of the text and never the point where the previous match ended.
template <class F>
void for_each_match(std::string_view text, const re2::RE2& re, int ngroups, F&& visit) {
  const re2::StringPiece whole(text.data(), text.size());
  // Slot 0 is the whole match, so ngroups counts it too and must not exceed 4.
  re2::StringPiece groups[4];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups, ngroups)) {
    visit(groups);
    // groups[0] points into text, which makes its offset the match position. After an empty match
    // pos moves one byte further, or the loop would never end.
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
  }
}

}  // namespace

const re2::RE2& wikilink_re() {
  // The link text may hold no bracket or line end, so in "[[x [[a]]" only "a" matches.
  static const re2::RE2 re(R"((!?)\[\[([^\[\]\r\n]+?)\]\])");
  return re;
}

// The middle class demands one character that is not a number: "#2024" is no tag, "#2024-plan" is.
// The '#' must open the text or follow white space, so "a#b" holds no tag.
const re2::RE2& tag_re() {
  // RE2's \s is ASCII only; the class below is the Unicode White_Space property.
  static const re2::RE2 re(
      R"((?:^|[\t\n\x0B\f\r\x{85}\p{Z}])#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*))");
  return re;
}

WikilinkScan scan_wikilinks_and_embeds(std::string_view body) { return scan_masked_wikilinks(mask_code(body)); }

WikilinkScan scan_masked_wikilinks(std::string_view masked) {
  WikilinkScan scan;
  std::unordered_set<std::string> seen_links, seen_embeds;
  for_each_match(masked, wikilink_re(), 3, [&](const re2::StringPiece* groups) {
    const re2::StringPiece& bang = groups[1];
    const re2::StringPiece& inner = groups[2];
    auto key = wikilink_target_key(std::string_view(inner.data(), inner.size()));
    // "[[#part]]" has nothing before its '#', so it names no note and is dropped.
    if (!key) return;
    if (bang.empty()) {
      push_unique(scan.links_, seen_links, std::move(*key));
    } else {
      push_unique(scan.embeds_, seen_embeds, std::move(*key));
    }
  });
  return scan;
}

// Foreign addresses are refused first, then query, folders and suffix are cut away:
// "../notes/My%20Plan.md?x#top" gives "my-plan".
std::optional<std::string> markdown_link_key(std::string_view destination) {
  std::string_view dest = trim_unicode(destination);
  if (dest.empty() || dest.front() == '#') return std::nullopt;
  if (dest.starts_with("//") || dest.find("://") != std::string_view::npos) return std::nullopt;
  // Only a letter followed by scheme characters counts as a scheme: "mailto:a.md" is refused,
  // while "./x:y/a.md" goes on and gives "a".
  if (const std::size_t colon = dest.find(':'); colon != std::string_view::npos && colon > 0) {
    bool scheme = is_ascii_alpha(dest[0]);
    for (std::size_t i = 1; scheme && i < colon; ++i) scheme = is_scheme_char(dest[i]);
    if (scheme) return std::nullopt;
  }
  dest = dest.substr(0, dest.find_first_of("?#"));
  if (const std::size_t sep = dest.find_last_of("/\\"); sep != std::string_view::npos) dest = dest.substr(sep + 1);
  // Decoding follows the cuts, so an escaped '#' or '/' is not taken for a separator. The check
  // after the suffix refuses such names: "a%23b.md" gives none.
  const std::string name = percent_decode(dest);
  std::string_view rest = name;
  if (ends_with_ci(rest, ".md")) {
    rest.remove_suffix(3);
  } else if (ends_with_ci(rest, ".markdown")) {
    rest.remove_suffix(9);
  } else {
    return std::nullopt;
  }
  if (rest.find_first_of("#/:?\\") != std::string_view::npos) return std::nullopt;
  std::string key = slugify(rest);
  if (key.empty()) return std::nullopt;
  return key;
}

std::vector<std::string> collect_markdown_links(std::string_view body) {
  return collect_markdown_links(body, scan_wikilinks_and_embeds(body));
}

std::vector<std::string> collect_markdown_links(std::string_view body, const WikilinkScan& wikilinks) {
  std::vector<std::string> out = wikilinks.links_;
  std::unordered_set<std::string> seen(out.begin(), out.end());
  if (body.size() > kMaxMarkdownBytes) return out;
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parse_document(body.data(), body.size(), CMARK_OPT_DEFAULT));
  if (!doc) return out;
  // Declared after doc, so the iterator is freed before the tree it walks.
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    // A link node is reported on entering and again on leaving; one visit is enough.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it.get());
    // Images are a node type of their own, so "![x](a.md)" adds no key.
    if (cmark_node_get_type(node) != CMARK_NODE_LINK) continue;
    const char* url = cmark_node_get_url(node);
    if (url == nullptr) continue;
    if (auto key = markdown_link_key(url)) push_unique(out, seen, std::move(*key));
  }
  return out;
}

void scan_wikilinks(std::string_view value, std::unordered_set<std::string>& seen, std::vector<std::string>& out) {
  value = trim_unicode(value);
  if (value.size() < 4 || !value.starts_with("[[") || !value.ends_with("]]")) return;
  const std::string_view inner = value.substr(2, value.size() - 4);
  // "[[a]] and [[b]]" also begins and ends like one link; its inner text "a]] and [[b" gives it
  // away.
  if (inner.find("[[") != std::string_view::npos || inner.find("]]") != std::string_view::npos ||
      inner.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  if (auto key = wikilink_target_key(inner)) push_unique(out, seen, std::move(*key));
}

std::vector<std::string> scan_tags(std::string_view masked) {
  std::vector<std::string> tags;
  // The match takes in the white space before '#', so only group 1 is copied.
  for_each_match(masked, tag_re(), 2,
                 [&](const re2::StringPiece* groups) { tags.emplace_back(groups[1].data(), groups[1].size()); });
  return tags;
}

}  // namespace korvel::vault
