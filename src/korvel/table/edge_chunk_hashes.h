// The chunk hashes of an edge table (section kind 7, from format minor 1): the XXH3-64 of every
// chunk of kEdgeChunkBytes of the file from the end of the header up to the section itself. A
// ranged read of a few bytes of a large section checks the chunks that hold them instead of the
// whole section, whose own hash it could not check without reading all of it.
//
//   chunk size u32 | covered end u64 (the section's own offset) | one u64 hash per chunk
//
// Chunk i holds the bytes [64 + i * size, min(64 + (i + 1) * size, covered end)).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/table/edge_errors.h"

namespace korvel::table {

inline constexpr std::uint32_t kEdgeChunkBytes = 8192;
inline constexpr std::size_t kChunkHashesHeaderSize = 12;

// The section's length for a file whose sections before it end at `covered_end`.
std::uint64_t chunk_hashes_size(std::uint64_t covered_end, std::uint32_t chunk_bytes = kEdgeChunkBytes);

// Writes the section for `file` (which holds at least `covered_end` bytes, every one final) into
// `out`, whose length chunk_hashes_size gave; the chunks are hashed side by side.
void write_chunk_hashes(std::span<const std::uint8_t> file, std::uint64_t covered_end, std::span<std::uint8_t> out,
                        std::uint32_t chunk_bytes = kEdgeChunkBytes);

class EdgeChunkHashes {
 public:
  // The section as stored at `section_offset` (already checked against its own hash); refused
  // (Corrupted) when its figures do not describe the bytes before it.
  static EdgeResult<EdgeChunkHashes> parse(base::Bytes section, std::uint64_t section_offset);

  std::uint64_t covered_end() const { return covered_end_; }
  std::uint64_t chunk_bytes() const { return chunk_bytes_; }
  std::uint64_t chunk_count() const { return count_; }
  // The chunks [first, last] that hold the bytes [start, end) (start < end <= covered_end, start >= 64).
  std::uint64_t first_chunk(std::uint64_t start) const;
  std::uint64_t last_chunk(std::uint64_t end) const;
  // Where chunk i starts and ends in the file.
  std::uint64_t chunk_start(std::uint64_t i) const;
  std::uint64_t chunk_end(std::uint64_t i) const;
  std::uint64_t hash(std::uint64_t i) const;

 private:
  base::Bytes hashes_;
  std::uint64_t chunk_bytes_ = kEdgeChunkBytes;
  std::uint64_t covered_end_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace korvel::table
