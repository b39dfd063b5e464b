/*
 * Converts between UTF-8 bytes and code points, one character at a time. Decoding checks
 * everything and answers -1 for malformed input, while the length and append functions check
 * nothing and expect a valid code point.
 */
#include "korvel/cypher/utf8.h"

namespace korvel::cypher {

std::int32_t decode_utf8_at(const char* bytes, std::size_t length, std::size_t position) {
  if (position >= length) return -1;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes) + position;
  const std::size_t available = length - position;
  const unsigned lead = b[0];
  if (lead < 0x80) return static_cast<std::int32_t>(lead);
  if (lead < 0xC0) return -1;  // continuation byte

  std::size_t size;
  std::int32_t cp;
  std::int32_t min_value;
  // The lead byte gives the length, its payload bits and the smallest value that needs that
  // length.
  if (lead < 0xE0) {
    size = 2, cp = lead & 0x1F, min_value = 0x80;
  } else if (lead < 0xF0) {
    size = 3, cp = lead & 0x0F, min_value = 0x800;
  } else {
    size = 4, cp = lead & 0x07, min_value = 0x10000;
  }
  // Must come before the loop, which would otherwise read past the end.
  if (size > available) return -1;
  if (lead >= 0xF8) return -1;  // no valid sequence starts with these
  for (std::size_t i = 1; i < size; ++i) {
    if ((b[i] & 0xC0) != 0x80) return -1;
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b[i] & 0x3F);
  }
  // C0 80 decodes to 0, below 0x80, and is refused.
  if (cp < min_value) return -1;                   // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return -1;     // surrogate
  if (cp > 0x10FFFF) return -1;
  return cp;
}

// The limits match those in append_utf8, so this is the number of bytes it writes.
std::size_t utf8_length(std::int32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

void append_utf8(std::string& out, std::int32_t cp) {
  const auto u = static_cast<std::uint32_t>(cp);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

}  // namespace korvel::cypher
