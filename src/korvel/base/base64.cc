/*
 * Converts bytes to padded base64 text and back. The same 64-symbol string drives both directions:
 * the encoder indexes it, and the decoder looks symbols up in a 256-entry inverse table built from
 * it at compile time. Decoding stops at the first fault and returns its kind and position, which
 * describe() turns into a message.
 */
#include "korvel/base/base64.h"

#include <fmt/format.h>

#include <array>

namespace korvel::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  t.fill(kNotInAlphabet);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

std::string show_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of 3 bytes gives 4 symbols, so 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero, which leaves the unused low bits of the last symbol zero, as
    // base64_decode demands. The single byte 0x4D gives 'T' (19), 'Q' (16) and two '='.
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Base64Error::describe() const {
  switch (fault) {
    case Base64Fault::kLength:
      return fmt::format("invalid length {}: not a multiple of 4 (padding is required)", position);
    case Base64Fault::kSymbol:
      return fmt::format("invalid symbol {} at byte {}", show_byte(found), position);
    case Base64Fault::kPadding:
      return fmt::format("misplaced padding at byte {}", position);
    case Base64Fault::kTrailingBits:
      return fmt::format("non-zero unused bits in the last symbol {} at byte {}", show_byte(found), position);
  }
  return "invalid base64";
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error{Base64Fault::kLength, text.size(), 0});
  // Padding may only end the text: one '=' for two bytes in the last group, two for one byte.
  std::size_t padding = 0;
  // The length is a non-zero multiple of 4 here, so size() - 2 is in range. A third '=' stays
  // among the data symbols, where the loop reports it as kPadding.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_symbols = text.size() - padding;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_symbols; ++i) {
    // Without the cast, bytes from 0x80 up would be negative indexes where char is signed.
    const std::int8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v == kNotInAlphabet) {
      const Base64Fault fault = text[i] == '=' ? Base64Fault::kPadding : Base64Fault::kSymbol;
      return std::unexpected(Base64Error{fault, i, text[i]});
    }
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      // Over one group the pending bits go 6, 12 to 4, 10 to 2, 8 to 0. Masking off the emitted
      // byte leaves only unread bits in acc, which the check after the loop relies on.
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // What is left holds no data: 2 bits before one '=', 4 bits before two.
  if (acc != 0) {
    // A non-zero acc means at least one symbol was read, so this cannot wrap.
    const std::size_t last = data_symbols - 1;
    return std::unexpected(Base64Error{Base64Fault::kTrailingBits, last, text[last]});
  }
  return out;
}

}  // namespace korvel::base
