// Unsigned LEB128: 7 bits per byte, least significant group first, high bit set on every byte but
// the last. A u64 takes 1 to 10 bytes; the tenth byte may only carry bit 63.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvel/table/edge_errors.h"

namespace korvel::table {

inline constexpr std::size_t kMaxVarintLen = 10;

// Number of bytes the LEB128 form of `v` takes.
constexpr std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void append_varint_u64(std::vector<std::uint8_t>& out, std::uint64_t v);

struct VarintRead {
  std::uint64_t value = 0;
  std::size_t length = 0;  // 1 to 10
};

// Reads one LEB128 value starting at `pos`; never reads past `bytes`.
EdgeResult<VarintRead> read_varint_u64(std::span<const std::uint8_t> bytes, std::uint64_t pos);

}  // namespace korvel::table
