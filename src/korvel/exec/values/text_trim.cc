#include "korvel/exec/values/text_trim.h"

#include "korvel/base/utf8.h"

namespace korvel::exec {

std::string_view trim_leading_whitespace(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = at;
    const auto c = base::decode_utf8(text, next);
    if (!c || !base::is_unicode_whitespace(*c)) break;
    at = next;
  }
  return text.substr(at);
}

std::string_view trim_trailing_whitespace(std::string_view text) {
  while (!text.empty()) {
    // The last character starts at most three bytes before the final byte; an ill-formed tail
    // is not whitespace and stops the trim.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const auto c = base::decode_utf8(text, next);
    if (!c || next != text.size() || !base::is_unicode_whitespace(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace korvel::exec
