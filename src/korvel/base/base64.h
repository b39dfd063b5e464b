// Standard base64 (RFC 4648 alphabet with '+' and '/') with '=' padding, and a strict decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);

enum class Base64Fault : std::uint8_t {
  kLength,        // the text length is not a multiple of 4
  kSymbol,        // a byte outside the alphabet (white space and the URL-safe '-' '_' included)
  kPadding,       // '=' anywhere but the one or two last places of the last group
  kTrailingBits,  // the last symbol carries non-zero bits that hold no data
};

struct Base64Error {
  Base64Fault fault = Base64Fault::kLength;
  std::size_t position = 0;  // byte offset of the offending symbol (the length for kLength)
  char found = 0;

  std::string describe() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// Only the canonical encoding of some bytes is accepted, so every input decodes one way and
// re-encodes to itself.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace korvel::base
