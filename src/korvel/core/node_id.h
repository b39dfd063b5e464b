// The identity of a node for its whole life: the 16 bytes of a UUID in canonical order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/base/uuid.h"
#include "korvel/core/core_error.h"

namespace korvel::core {

class NodeId {
 public:
  constexpr NodeId() = default;
  explicit NodeId(const base::Uuid& uuid) : uuid_(uuid) {}
  static NodeId from_bytes(std::span<const std::uint8_t, 16> bytes) {
    return NodeId(base::Uuid::from_bytes(bytes));
  }

  // The four UUID text shapes (32 digits, hyphenated, braced, "urn:uuid:"); a refusal is
  // InvalidId "NodeId: <what was wrong>".
  static Result<NodeId> parse(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const { return uuid_.bytes; }
  const base::Uuid& uuid() const { return uuid_; }
  // Bytes `offset` to `offset + 7` (offset 0 or 8) as one big-endian number.
  std::uint64_t big_endian_half(std::size_t offset) const { return uuid_.big_endian_half(offset); }

  // 36 characters, lower-case, hyphenated 8-4-4-4-12.
  std::string to_string() const { return uuid_.to_string(); }
  void append_to(std::string& out) const { uuid_.append_to(out); }
  // NodeId(<text form>)
  std::string debug() const { return "NodeId(" + to_string() + ")"; }

  // Byte order, first byte most significant: the order of keys in tables and the memtable.
  friend bool operator==(const NodeId&, const NodeId&) = default;
  friend std::strong_ordering operator<=>(const NodeId&, const NodeId&) = default;

 private:
  base::Uuid uuid_{};
};

}  // namespace korvel::core

template <>
struct std::hash<korvel::core::NodeId> {
  std::size_t operator()(const korvel::core::NodeId& id) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | id.bytes()[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | id.bytes()[i];
    // Both halves go through a full 64-bit mix, so ids whose halves are related (sequential,
    // equal, or chosen by a user) still spread over the buckets.
    auto mix = [](std::uint64_t x) {
      x ^= x >> 30;
      x *= 0xbf58476d1ce4e5b9ULL;
      x ^= x >> 27;
      x *= 0x94d049bb133111ebULL;
      return x ^ (x >> 31);
    };
    return static_cast<std::size_t>(mix(a ^ mix(b)));
  }
};
