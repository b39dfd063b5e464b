// Slugs: the keys by which notes are named and links resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::vault {

// Trimmed, lower-cased, each run of white space, '-' and '_' between other characters made one
// '-', a trailing '-' dropped: "  Hello   World  " -> "hello-world", "___" -> "". Every other
// character, punctuation included, is kept.
std::string slugify(std::string_view text);

// The key a wikilink's inner text names: the text before the first '|' and then before the first
// '#', trimmed, its last '/'-separated part, slugified. None when that comes out empty.
std::optional<std::string> wikilink_target_key(std::string_view text);

}  // namespace korvel::vault
