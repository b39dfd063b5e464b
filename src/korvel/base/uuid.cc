/*
 * Parses, builds and prints 128-bit ids. Parsing picks the text shape by length, strips any braces
 * or URN prefix, checks each digit and hyphen, and only then converts the digits to bytes. A
 * failure is returned as plain data, and its message is put together only when `describe` is
 * called. Version 7 ids are laid out by a function that takes its time and random bytes as
 * arguments, apart from the one that reads the clock and the random source. The text forms all go
 * through `write_text`.
 */
#include "korvel/base/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "korvel/base/hex.h"
#include "korvel/base/random.h"

namespace korvel::base {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Offsets within the 36-byte form, not within the whole text.
constexpr std::size_t kHyphenPositions[] = {8, 13, 18, 23};

std::string show_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

bool is_hyphen_position(std::size_t i) {
  for (std::size_t p : kHyphenPositions)
    if (p == i) return true;
  return false;
}

// Builds the id from 32 hex digits already checked by the caller.
Uuid from_checked_digits(const char* digits) {
  // Two digits make one byte, the high half first: "a7" becomes 0xa7.
  Uuid id;
  for (std::size_t i = 0; i < 16; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(hex_digit_value(digits[2 * i]) << 4 | hex_digit_value(digits[2 * i + 1]));
  return id;
}

// The 36-byte hyphenated form found at `text[offset]`; positions in errors count from the start
// of the whole text.
std::expected<Uuid, UuidParseError> parse_hyphenated(std::string_view text, std::size_t offset,
                                                     std::size_t whole_length) {
  // Four of the 36 places are hyphens, so a loop that completes fills these 32 places exactly.
  char digits[32];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (is_hyphen_position(i)) {
      // `offset + i` turns the place in the hyphenated part into one in the whole text: with
      // braces, the first hyphen is expected at byte 9.
      if (c != '-') return std::unexpected(UuidParseError{UuidParseFault::kHyphen, whole_length, offset + i, c});
      continue;
    }
    if (hex_digit_value(c) < 0)
      return std::unexpected(UuidParseError{UuidParseFault::kDigit, whole_length, offset + i, c});
    digits[n++] = c;
  }
  return from_checked_digits(digits);
}

}  // namespace

std::string UuidParseError::describe() const {
  switch (fault) {
    case UuidParseFault::kLength:
      return fmt::format("invalid length: expected 32, 36, 38 or 45 bytes, found {}", length);
    case UuidParseFault::kDigit:
      return fmt::format("invalid character: expected a hexadecimal digit at byte {}, found {}", position,
                         show_byte(found));
    case UuidParseFault::kHyphen:
      return fmt::format("invalid group separator: expected '-' at byte {}, found {}", position, show_byte(found));
    case UuidParseFault::kBrace:
      // A brace fault is recorded at byte 0 or 37, so position 0 stands for the opening brace.
      return fmt::format("invalid braced form: expected '{}' at byte {}, found {}", position == 0 ? '{' : '}',
                         position, show_byte(found));
    case UuidParseFault::kUrnPrefix:
      return "invalid URN form: expected the prefix \"urn:uuid:\"";
  }
  return "invalid UUID";
}

std::expected<Uuid, UuidParseError> Uuid::parse(std::string_view text) {
  const std::size_t len = text.size();
  // Each accepted length belongs to one shape, so the length alone decides which rule a text is
  // held to.
  switch (len) {
    case 32: {
      // Digits in the plain form are checked in text order so the first bad one is reported.
      for (std::size_t i = 0; i < 32; ++i)
        if (hex_digit_value(text[i]) < 0)
          return std::unexpected(UuidParseError{UuidParseFault::kDigit, len, i, text[i]});
      return from_checked_digits(text.data());
    }
    case 36:
      return parse_hyphenated(text, 0, len);
    case 38:
      if (text.front() != '{') return std::unexpected(UuidParseError{UuidParseFault::kBrace, len, 0, text.front()});
      if (text.back() != '}') return std::unexpected(UuidParseError{UuidParseFault::kBrace, len, 37, text.back()});
      return parse_hyphenated(text.substr(1, 36), 1, len);
    case 45:
      // Position and found byte stay 0, since the message for this fault prints neither.
      if (!text.starts_with(kUrnPrefix)) return std::unexpected(UuidParseError{UuidParseFault::kUrnPrefix, len, 0, 0});
      return parse_hyphenated(text.substr(kUrnPrefix.size()), kUrnPrefix.size(), len);
    default:
      return std::unexpected(UuidParseError{UuidParseFault::kLength, len, 0, 0});
  }
}

Uuid Uuid::from_bytes(std::span<const std::uint8_t, 16> b) {
  Uuid id;
  std::copy(b.begin(), b.end(), id.bytes.begin());
  return id;
}

Uuid Uuid::v7_from_parts(std::uint64_t unix_millis, std::span<const std::uint8_t, 10> random) {
  Uuid id;
  // The highest byte goes first, with shifts of 40 down to 0, so ids compare in time order. Bits
  // of the time above the low 48 are dropped.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(unix_millis >> (8 * (5 - i)));
  // The high half of byte 6 is the version, and below the top two bits of byte 8 are the variant
  // 10. That leaves 4 + 8 + 6 + 56 = 74 random bits.
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (random[0] & 0x0f));
  id.bytes[7] = random[1];
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3f));
  for (int i = 0; i < 7; ++i) id.bytes[9 + i] = random[3 + i];
  return id;
}

Uuid Uuid::new_v7() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::array<std::uint8_t, 10> random;
  fill_random(random);
  // A clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a huge
  // unsigned time.
  return v7_from_parts(millis < 0 ? 0 : static_cast<std::uint64_t>(millis), random);
}

// `out` needs room for 36 characters; no terminating zero is written.
void Uuid::write_text(char* out) const {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen before bytes 4, 6, 8 and 10.
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kLowerHexDigits[bytes[i] >> 4];
    *out++ = kLowerHexDigits[bytes[i] & 0x0f];
  }
}

void Uuid::append_to(std::string& out) const {
  const std::size_t at = out.size();
  // Growing the string first lets the text be written in place, after what it already holds.
  out.resize(at + kTextSize);
  write_text(out.data() + at);
}

std::string Uuid::to_string() const {
  std::string out(kTextSize, '\0');
  write_text(out.data());
  return out;
}

}  // namespace korvel::base
