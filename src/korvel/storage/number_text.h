// Unsigned numbers in object names (WAL segments, manifest pointers), and the saturating
// arithmetic of the write path's counters.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace korvel::storage {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Counters of the write path stop at the ceiling instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

// One optional leading "+", then one or more hexadecimal digits of either case, value within 64
// bits; any number of leading zeros.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);

}  // namespace korvel::storage
