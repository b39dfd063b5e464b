// The checksums of stored objects: XXH3-64 with seed 0 (tables, side-cars, WAL descriptors) and
// the zlib CRC-32 (inside WAL segments). BLAKE3 lives in blake3.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::base {

// XXH3 64-bit, seed 0, default secret. The empty input hashes to 0x2D06800538D394C2.
std::uint64_t xxh3_64(std::span<const std::uint8_t> bytes);
std::uint64_t xxh3_64(std::string_view bytes);

// CRC-32 as zlib computes it (reflected IEEE 802.3 polynomial, register preset to all ones,
// result complemented). Passing a previous result as `crc` continues it, so the CRC of a
// concatenation is crc32(b, crc32(a)).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);
// The CRC-32 of a concatenation a ++ b from the CRC-32 of each part and b's length.
std::uint32_t crc32_concat(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

// XXH3 64-bit (seed 0) of bytes handed over in pieces: the digest equals xxh3_64 of the pieces
// joined in order.
class Xxh3Stream {
 public:
  Xxh3Stream();
  ~Xxh3Stream();
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t digest() const;

 private:
  void* state_;  // XXH3_state_t, kept out of this header
};

}  // namespace korvel::base
