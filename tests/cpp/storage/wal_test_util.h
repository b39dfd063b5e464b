// Small helpers for the WAL tests: hex fixtures and node ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/base/hex.h"
#include "korvel/core/node_id.h"

namespace korvel::storage::testing {

// Hex text (spaces ignored) to bytes.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = base::hex_digit_value(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string hex(const base::Bytes& b) { return base::to_hex(b.span()); }
inline std::string hex(const std::vector<std::uint8_t>& b) { return base::to_hex(b); }

// An id whose 16 bytes are all `fill`, or the given first byte followed by zeros.
inline core::NodeId id_filled(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b{};
  b.fill(fill);
  return core::NodeId::from_bytes(b);
}
inline core::NodeId id_first(std::uint8_t first) {
  std::array<std::uint8_t, 16> b{};
  b[0] = first;
  return core::NodeId::from_bytes(b);
}

}  // namespace korvel::storage::testing
