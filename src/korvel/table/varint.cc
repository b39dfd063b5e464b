#include "korvel/table/varint.h"

namespace korvel::table {

void append_varint_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

EdgeResult<VarintRead> read_varint_u64(std::span<const std::uint8_t> bytes, std::uint64_t pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintLen; ++i) {
    if (pos >= bytes.size() || i >= bytes.size() - pos) {
      return edge_invariant("varint truncated: read past end of buffer");
    }
    const std::uint8_t b = bytes[pos + i];
    if (i == kMaxVarintLen - 1) {
      // The tenth byte holds only bit 63: any other payload bit, or a continuation, overflows.
      if ((b & 0x7f) > 1) return edge_invariant("varint overflows u64: top byte sets bits beyond bit 63");
      if (b & 0x80) return edge_invariant("varint overflows u64");
      value |= std::uint64_t{b} << 63;
      return VarintRead{value, kMaxVarintLen};
    }
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) return VarintRead{value, i + 1};
  }
  return edge_invariant("varint overflows u64");  // not reached: the tenth byte always returns
}

}  // namespace korvel::table
