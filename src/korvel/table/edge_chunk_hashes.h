// The chunk hashes of an edge table (section kind 7, from format minor 1): the XXH3-64 of every
// chunk of kEdgeChunkBytes of every section before it, in the section table's order. A ranged read
// of a few bytes of a large section checks the chunks that hold them instead of the whole section,
// whose own hash it could not check without reading all of it. A chunk never spans two sections,
// so damage in one section fails no read of another.
//
//   chunk size u32 | one u64 hash per chunk
//
// Chunk j of a section is its bytes [j * size, min((j + 1) * size, length)); a section of length 0
// has none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/table/edge_errors.h"
#include "korvel/table/edge_format.h"

namespace korvel::table {

inline constexpr std::uint32_t kEdgeChunkBytes = 8192;
inline constexpr std::size_t kChunkHashesHeaderSize = 4;

// Where one section lies in the file.
struct SectionSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The section's length for the sections before it.
std::uint64_t chunk_hashes_size(std::span<const SectionSpan> sections, std::uint32_t chunk_bytes = kEdgeChunkBytes);

// Writes the section for `sections` of `file` (every byte of them final) into `out`, whose length
// chunk_hashes_size gave; the chunks are hashed side by side.
void write_chunk_hashes(const std::uint8_t* file, std::span<const SectionSpan> sections, std::span<std::uint8_t> out,
                        std::uint32_t chunk_bytes = kEdgeChunkBytes);

class EdgeChunkHashes {
 public:
  // The section stored as entry `own` of `entries` (already checked against its own hash), which
  // covers the entries before it; refused (Corrupted) when its length does not fit them.
  static EdgeResult<EdgeChunkHashes> parse(base::Bytes section, const std::vector<SectionEntry>& entries,
                                           std::size_t own);

  std::uint64_t chunk_count() const { return hashes_.size() / 8; }
  // The chunks that hold the bytes [start, end) of the file (start < end), when one covered
  // section holds them all.
  struct Chunks {
    std::uint64_t first = 0, last = 0;  // chunk numbers, inclusive
    std::uint64_t section_offset = 0, section_end = 0, first_in_section = 0;
  };
  std::optional<Chunks> chunks_of(std::uint64_t start, std::uint64_t end) const;
  // Where chunk i of `c`'s section starts and ends in the file.
  std::uint64_t chunk_start(const Chunks& c, std::uint64_t i) const;
  std::uint64_t chunk_end(const Chunks& c, std::uint64_t i) const;
  std::uint64_t hash(std::uint64_t i) const;

 private:
  base::Bytes hashes_;
  std::uint64_t chunk_bytes_ = kEdgeChunkBytes;
  std::vector<SectionSpan> sections_;    // the covered sections
  std::vector<std::uint64_t> first_;     // chunk number of each one's first chunk
};

}  // namespace korvel::table
