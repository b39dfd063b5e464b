/*
 * Trims Unicode white space, replaces invalid UTF-8 and lower-cases single characters. Text is
 * read one character at a time through base::decode_utf8, and bytes that do not decode are never
 * taken for white space. append_lower handles ASCII itself and sends the rest through ICU as
 * UTF-16, then back out through append_utf8. The trim functions return views into the caller's
 * text.
 */
#include "korvel/vault/text.h"

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "korvel/base/utf8.h"

namespace korvel::vault {

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    const auto c = base::decode_utf8(text, pos);
    if (!c || !base::is_unicode_whitespace(*c)) break;
    start = pos;
  }
  return trim_unicode_end(text.substr(start));
}

std::string_view trim_unicode_end(std::string_view text) {
  // Walk forward, remembering where the last non-space character ended.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = base::decode_utf8(text, pos);
    if (!c) {
      // An undecodable byte counts as text, so it is kept even at the very end.
      ++pos;
      end = pos;
    } else if (!base::is_unicode_whitespace(*c)) {
      end = pos;
    }
  }
  return text.substr(0, end);
}

// c is expected to be a valid code point: U+00E9 comes out as the bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t at = pos;
    if (base::decode_utf8(bytes, pos)) {
      out.append(bytes.substr(at, pos - at));
    } else {
      out += "\xEF\xBF\xBD";
      // Resuming one byte on keeps a good character that follows a bad byte.
      pos = at + 1;
    }
  }
  return out;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  // One character alone: the full mapping applies and no context rule can (a lone sigma is
  // never word-final).
  UChar in[2] = {};
  std::int32_t in_len = 0;
  UBool error = false;
  U16_APPEND(in, in_len, 2, static_cast<UChar32>(c), error);
  UChar lowered[8] = {};
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n = u_strToLower(lowered, 8, in, in_len, "", &status);
  // On failure the character is kept in its own case, not lost.
  if (U_FAILURE(status) || error) {
    append_utf8(out, c);
    return;
  }
  // One character may lower to several: U+0130 becomes "i" and U+0307.
  for (std::int32_t i = 0; i < n;) {
    UChar32 lc;
    U16_NEXT(lowered, i, n, lc);
    append_utf8(out, static_cast<char32_t>(lc));
  }
}

}  // namespace korvel::vault
