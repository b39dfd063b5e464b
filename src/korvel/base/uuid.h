// 128-bit UUIDs: the four accepted text shapes, the canonical text form and time-ordered v7 ids.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace korvel::base {

enum class UuidParseFault : std::uint8_t {
  kLength,     // not 32, 36, 38 or 45 bytes
  kDigit,      // a hexadecimal digit was expected at `position`
  kHyphen,     // a '-' was expected at `position`
  kBrace,      // the 38-byte shape must be enclosed in '{' and '}'
  kUrnPrefix,  // the 45-byte shape must begin with "urn:uuid:" (lower case)
};

// Why a text is not a UUID. Callers that own a message format wrap `describe()`.
struct UuidParseError {
  UuidParseFault fault = UuidParseFault::kLength;
  std::size_t length = 0;    // length of the whole text in bytes
  std::size_t position = 0;  // byte offset of the offending character (not used for kLength)
  char found = 0;            // the offending byte (not used for kLength / kUrnPrefix)

  std::string describe() const;
  friend bool operator==(const UuidParseError&, const UuidParseError&) = default;
};

struct Uuid {
  // The bytes in the order the text form prints them, first byte first.
  std::array<std::uint8_t, 16> bytes{};

  // Accepts exactly: 32 hex digits; the hyphenated 8-4-4-4-12 form (36 bytes); that form in
  // braces (38 bytes); that form behind "urn:uuid:" (45 bytes). Digits of either case; no
  // white space is trimmed.
  static std::expected<Uuid, UuidParseError> parse(std::string_view text);

  static Uuid from_bytes(std::span<const std::uint8_t, 16> b);

  // A fresh version-7 id: the current Unix time in milliseconds in the top 48 bits, then
  // version 7, the RFC variant and 74 random bits.
  static Uuid new_v7();
  // The v7 layout for a given time and 10 random bytes (only 74 of their bits are used).
  static Uuid v7_from_parts(std::uint64_t unix_millis, std::span<const std::uint8_t, 10> random);

  // 36 characters, lower-case hex, hyphens after the 4th, 6th, 8th and 10th byte.
  static constexpr std::size_t kTextSize = 36;
  std::string to_string() const;
  void append_to(std::string& out) const;
  // The same characters into out[0, kTextSize).
  void write_text(char* out) const;

  unsigned version() const { return bytes[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  // The order of the 16 bytes as unsigned bytes, read as two big-endian halves: ids are compared in
  // every sort and ordered map, and this beats the memcmp call of the array comparison.
  friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    const std::uint64_t a_high = a.big_endian_half(0), b_high = b.big_endian_half(0);
    if (a_high != b_high) return a_high <=> b_high;
    return a.big_endian_half(8) <=> b.big_endian_half(8);
  }

  // Bytes `offset` to `offset + 7` (offset 0 or 8) as one big-endian number: the two halves order
  // like the bytes.
  std::uint64_t big_endian_half(std::size_t offset) const {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
  }
};

}  // namespace korvel::base
