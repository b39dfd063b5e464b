#include "korvel/base/hash.h"

#include <xxhash.h>
#include <zlib.h>

namespace korvel::base {

std::uint64_t xxh3_64(std::span<const std::uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

std::uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  // zlib answers 0 for a null buffer, which would drop the running value of an empty piece.
  if (bytes.empty()) return crc;
  // crc32_z takes a size_t length, so inputs above 4 GiB need no splitting.
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  return crc32(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), crc);
}

}  // namespace korvel::base
