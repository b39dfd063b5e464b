// Lower-case hexadecimal text of bytes, two digits per byte in byte order.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvel::base {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

inline void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 0x0f]);
  }
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace korvel::base
