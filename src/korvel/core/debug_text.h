// Helpers for the debug forms of core records: quoted strings and indented field lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::core {

// `text` in double quotes with backslash escapes: \" \\ \n \r \t \0, other control characters
// and DEL as \u{hex}; every other character as itself.
std::string debug_quote(std::string_view text);

// `text` (UTF-8) in double quotes for the debug form of runtime values: \" \\ \t \r \n \0, and
// \u{hex} for every other character that does not print as itself (controls, combining marks,
// format characters, separators other than the ASCII space, private-use and unassigned code
// points). Bytes that are not valid UTF-8 show as \xhh.
std::string debug_quote_unicode(std::string_view text);
void append_debug_quote_unicode(std::string& out, std::string_view text);

// The shortest decimal digits that read back to the same value: plain with at least one digit
// after the point (1.0, 0.5, -0.0) for magnitudes in [1e-4, 1e16), otherwise mantissa "e" exponent
// (1e16, 1.5e-5); NaN, inf, -inf. The float overload gives the shortest digits of the 32-bit value.
std::string debug_float(double value);
std::string debug_float(float value);
void append_debug_float(std::string& out, double value);
void append_debug_float(std::string& out, float value);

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
