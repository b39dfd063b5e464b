// Whitespace trimming by the Unicode White_Space property, shared by the trim functions and the
// text conversions.
#pragma once

#include <string_view>

namespace korvel::exec {

std::string_view trim_leading_whitespace(std::string_view text);
std::string_view trim_trailing_whitespace(std::string_view text);
inline std::string_view trim_whitespace(std::string_view text) {
  return trim_trailing_whitespace(trim_leading_whitespace(text));
}

}  // namespace korvel::exec
