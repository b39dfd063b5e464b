// Helpers for the debug forms of core records: quoted strings and indented field lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::core {

// `text` in double quotes with backslash escapes: \" \\ \n \r \t \0, other control characters
// and DEL as \u{hex}; every other character as itself.
std::string debug_quote(std::string_view text);

// Name(a, b) or, pretty, Name(\n    a,\n    b,\n) with every nested line indented once more.
std::string debug_tuple(std::string_view name, const std::vector<std::string>& items, bool pretty);

// Name { f: a, g: b } or, pretty, one field per indented line with a trailing comma.
std::string debug_struct(std::string_view name,
                         const std::vector<std::pair<std::string_view, std::string>>& fields,
                         bool pretty);

// [a, b] / {k: v} style lists; pretty puts each item on its own indented line.
std::string debug_list(char open, char close, const std::vector<std::string>& items, bool pretty);

// Indents every line after the first by four blanks (for nesting pretty forms).
std::string indent_continuation(std::string_view text);

}  // namespace korvel::core
