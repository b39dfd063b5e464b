#include "korvel/base/hash.h"

#include <xxhash.h>
#include <zlib.h>

#include <immintrin.h>

#include <cstdlib>

namespace korvel::base {
namespace {

// CRC-32 by carry-less multiplication: the input is folded 64 bytes at a time into four 128-bit
// lanes, the lanes into one, and that one reduced to 32 bits (Barrett). Several times the speed of
// zlib's table-driven loop, which the WAL's checksums run at otherwise. The constants are powers of
// x modulo the reflected polynomial 0xEDB88320, and the register is zlib's without its pre- and
// post-inversion.
constexpr std::size_t kClmulMinBytes = 64;

__attribute__((target("pclmul,sse4.1"))) inline __m128i load_block(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x folded forwards by the distance k stands for, and added to the block there.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_into(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_clmul_blocks(std::uint32_t reg, const std::uint8_t* p,
                                                                          std::size_t len) {
  // len is a multiple of 16, at least 64.
  const __m128i fold4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i fold1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i fold64 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x1 = _mm_xor_si128(load_block(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = load_block(p + 16), x3 = load_block(p + 32), x4 = load_block(p + 48);
  p += 64;
  len -= 64;
  for (; len >= 64; p += 64, len -= 64) {
    x1 = fold_into(x1, fold4, load_block(p));
    x2 = fold_into(x2, fold4, load_block(p + 16));
    x3 = fold_into(x3, fold4, load_block(p + 32));
    x4 = fold_into(x4, fold4, load_block(p + 48));
  }
  x1 = fold_into(x1, fold1, x2);
  x1 = fold_into(x1, fold1, x3);
  x1 = fold_into(x1, fold1, x4);
  for (; len >= 16; p += 16, len -= 16) x1 = fold_into(x1, fold1, load_block(p));
  // 128 bits to 64, then to 32 with x^32 appended, then the Barrett reduction.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(fold1, x1, 0x01));
  __m128i x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), fold64, 0x00), x2b);
  x2b = x1;
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool clmul_available() {
  static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return available;
}

}  // namespace

std::uint64_t xxh3_64(std::span<const std::uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

std::uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  // zlib answers 0 for a null buffer, which would drop the running value of an empty piece.
  if (bytes.empty()) return crc;
  const std::size_t blocks = bytes.size() & ~std::size_t{15};
  if (blocks >= kClmulMinBytes && clmul_available()) {
    crc = ~crc32_clmul_blocks(~crc, bytes.data(), blocks);
    if (blocks == bytes.size()) return crc;
    bytes = bytes.subspan(blocks);
  }
  // crc32_z takes a size_t length, so inputs above 4 GiB need no splitting.
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  return crc32(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), crc);
}

std::uint32_t crc32_concat(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  return static_cast<std::uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(length_b)));
}

Xxh3Stream::Xxh3Stream() : state_(XXH3_createState()) {
  if (state_ == nullptr) std::abort();  // allocation failure, as operator new would end it
  XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
}

Xxh3Stream::~Xxh3Stream() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void Xxh3Stream::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), bytes.data(), bytes.size());
}

std::uint64_t Xxh3Stream::digest() const { return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_)); }

}  // namespace korvel::base
