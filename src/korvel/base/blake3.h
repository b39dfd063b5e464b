// BLAKE3 with its default 32-byte output (plain hashing mode; no keyed or key-derivation modes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::base {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental hasher: feed bytes in any split with update(), then finalize() (which does not
// change the hasher, so more input may follow for a longer message).
class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  }
  Blake3Digest finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::size_t block_len = 0;
    std::size_t blocks_compressed = 0;
    std::size_t length() const { return 64 * blocks_compressed + block_len; }
  };
  void start_chunk(std::uint64_t counter);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  ChunkState chunk_;
  // Chaining values of completed subtrees, at most one per level: 54 levels cover 2^64 bytes.
  std::vector<std::array<std::uint32_t, 8>> cv_stack_;
};

Blake3Digest blake3(std::span<const std::uint8_t> input);
Blake3Digest blake3(std::string_view input);

}  // namespace korvel::base
