/*
 * Folds hexadecimal text into a 64-bit value, first digit most significant, refusing malformed or
 * oversized input.
 */
#include "korvel/storage/number_text.h"

namespace korvel::storage {

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is dropped, so a lone "+" fails too.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    std::uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A') + 10;
    } else {
      return std::nullopt;
    }
    // From 2^60 up, the shift would lose high bits; leading zeros keep the value at 0 and pass.
    if (value > (kU64Max >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace korvel::storage
