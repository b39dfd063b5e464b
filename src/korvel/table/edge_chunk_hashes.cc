/*
 * Writes and reads a section of per-chunk hashes that lets a caller check part of a section. The
 * writing side sizes its output with chunk_hashes_size and fills it with write_chunk_hashes; the
 * reading side calls parse, asks chunks_of which chunks hold a byte range, then takes their bounds
 * and hashes by number. Both sides count chunks with chunks_in and number them across sections in
 * table order, so that numbering must stay the same in both.
 */
#include "korvel/table/edge_chunk_hashes.h"

#include <algorithm>

#include <fmt/format.h>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/base/parallel_for.h"

namespace korvel::table {
namespace {

// Rounds up without adding to length first, which could wrap: 20000 bytes in chunks of 8192 give 2
// full ones and a rest of 3616, so 3. chunk_bytes must not be 0.
std::uint64_t chunks_in(std::uint64_t length, std::uint64_t chunk_bytes) {
  return length / chunk_bytes + (length % chunk_bytes != 0);
}

std::uint64_t read_le(const std::uint8_t* at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

// Chunks per task of the side-by-side hashing: a few MiB each.
constexpr std::size_t kChunksPerTask = 256;

}  // namespace

std::uint64_t chunk_hashes_size(std::span<const SectionSpan> sections, std::uint32_t chunk_bytes) {
  std::uint64_t chunks = 0;
  for (const SectionSpan& s : sections) chunks += chunks_in(s.length, chunk_bytes);
  // Sections of 20000, 0 and 8192 bytes have 3 + 0 + 1 chunks of 8192, so the result is 4 + 8 * 4
  // = 36 bytes.
  return kChunkHashesHeaderSize + 8 * chunks;
}

void write_chunk_hashes(const std::uint8_t* file, std::span<const SectionSpan> sections, std::span<std::uint8_t> out,
                        std::uint32_t chunk_bytes) {
  base::store_le(out.data(), chunk_bytes, 4);
  // Every chunk as (section, chunk within it), numbered in order.
  std::vector<std::pair<std::size_t, std::uint64_t>> chunks;
  for (std::size_t s = 0; s < sections.size(); ++s)
    for (std::uint64_t j = 0; j < chunks_in(sections[s].length, chunk_bytes); ++j) chunks.emplace_back(s, j);
  base::parallel_for(chunks.size(), kChunksPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const SectionSpan& s = sections[chunks[i].first];
      const std::uint64_t start = chunks[i].second * chunk_bytes;
      // The last chunk of a section may be short: in 20000 bytes, chunk 2 starts at 16384 and has
      // 3616 left.
      const std::uint64_t length = std::min<std::uint64_t>(chunk_bytes, s.length - start);
      // Chunk i writes only its own 8 bytes, so tasks share no output.
      base::store_le(out.data() + kChunkHashesHeaderSize + 8 * i,
                     base::xxh3_64(std::span<const std::uint8_t>(file + s.offset + start, length)), 8);
    }
  });
}

EdgeResult<EdgeChunkHashes> EdgeChunkHashes::parse(base::Bytes section, const std::vector<SectionEntry>& entries,
                                                   std::size_t own) {
  if (section.size() < kChunkHashesHeaderSize)
    return edge_corrupted(fmt::format("chunk hashes section of {} bytes is shorter than its header", section.size()));
  EdgeChunkHashes h;
  h.chunk_bytes_ = read_le(section.data(), 4);
  // Must come before chunks_in, which divides by it.
  if (h.chunk_bytes_ == 0) return edge_corrupted("chunk hashes of 0-byte chunks");
  std::uint64_t chunks = 0;
  for (std::size_t i = 0; i < own; ++i) {
    h.sections_.push_back(SectionSpan{entries[i].offset, entries[i].length});
    // The running count before this section is added is the number of its first chunk.
    h.first_.push_back(chunks);
    chunks += chunks_in(entries[i].length, h.chunk_bytes_);
  }
  const std::uint64_t stored = section.size() - kChunkHashesHeaderSize;
  if (stored % 8 != 0 || stored / 8 != chunks)
    return edge_corrupted(fmt::format("chunk hashes section of {} bytes does not hold the {} hashes its {} sections need",
                                      section.size(), chunks, own));
  h.hashes_ = section.slice(kChunkHashesHeaderSize, stored);
  return h;
}

std::optional<EdgeChunkHashes::Chunks> EdgeChunkHashes::chunks_of(std::uint64_t start, std::uint64_t end) const {
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    const SectionSpan& span = sections_[s];
    // An empty section can never match, because start < end; a range that crosses into another
    // section matches none.
    if (start < span.offset || end > span.offset + span.length) continue;
    Chunks c;
    c.section_offset = span.offset;
    c.section_end = span.offset + span.length;
    c.first_in_section = first_[s];
    c.first = first_[s] + (start - span.offset) / chunk_bytes_;
    // end is exclusive, hence end - 1. For a first section at 64 and chunks of 8192, the range
    // [8000, 8300) gives chunks 7936 / 8192 = 0 to 8235 / 8192 = 1.
    c.last = first_[s] + (end - 1 - span.offset) / chunk_bytes_;
    return c;
  }
  return std::nullopt;
}

// i is numbered across all sections, so the section's first number is taken off before scaling.
std::uint64_t EdgeChunkHashes::chunk_start(const Chunks& c, std::uint64_t i) const {
  return c.section_offset + (i - c.first_in_section) * chunk_bytes_;
}

std::uint64_t EdgeChunkHashes::chunk_end(const Chunks& c, std::uint64_t i) const {
  return std::min(chunk_start(c, i) + chunk_bytes_, c.section_end);
}

// i is not checked here and must be below chunk_count().
std::uint64_t EdgeChunkHashes::hash(std::uint64_t i) const { return read_le(hashes_.data() + 8 * i, 8); }

}  // namespace korvel::table
