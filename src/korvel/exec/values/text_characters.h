// Characters of UTF-8 text as the text functions count them: one per Unicode scalar value. A byte
// that cannot start a character (a stray continuation byte) joins the character before it, so
// ill-formed text is cut and reversed without losing or inventing bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::exec {

// The number of characters, by scanning the bytes.
std::size_t character_count(std::string_view text);

// The byte offset where each character starts, then `text.size()`: character i is the bytes
// [starts[i], starts[i + 1]).
std::vector<std::size_t> character_starts(std::string_view text);

// The characters in reverse order.
std::string reverse_characters(std::string_view text);

}  // namespace korvel::exec
