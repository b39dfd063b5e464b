// UTF-8 decoding by the strict rules: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvel::base {

// Decodes the code point starting at `pos` and moves `pos` past it; none (pos unchanged) when the
// bytes there are not one well-formed UTF-8 sequence or `pos` is at the end.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

}  // namespace korvel::base
