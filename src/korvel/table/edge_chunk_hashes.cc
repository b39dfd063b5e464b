#include "korvel/table/edge_chunk_hashes.h"

#include <algorithm>

#include <fmt/format.h>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/base/parallel_for.h"
#include "korvel/table/edge_format.h"

namespace korvel::table {
namespace {

std::uint64_t chunks_for(std::uint64_t covered_end, std::uint64_t chunk_bytes) {
  const std::uint64_t body = covered_end - kEdgeHeaderSize;
  return body / chunk_bytes + (body % chunk_bytes != 0);
}

std::uint64_t read_le(const std::uint8_t* at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

// Hashes per task of the side-by-side hashing: a few MiB each.
constexpr std::size_t kChunksPerTask = 256;

}  // namespace

std::uint64_t chunk_hashes_size(std::uint64_t covered_end, std::uint32_t chunk_bytes) {
  return kChunkHashesHeaderSize + 8 * chunks_for(covered_end, chunk_bytes);
}

void write_chunk_hashes(std::span<const std::uint8_t> file, std::uint64_t covered_end, std::span<std::uint8_t> out,
                        std::uint32_t chunk_bytes) {
  base::store_le(out.data(), chunk_bytes, 4);
  base::store_le(out.data() + 4, covered_end, 8);
  const std::uint64_t count = chunks_for(covered_end, chunk_bytes);
  base::parallel_for(count, kChunksPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const std::uint64_t start = kEdgeHeaderSize + i * std::uint64_t{chunk_bytes};
      const std::uint64_t end = std::min(start + chunk_bytes, covered_end);
      base::store_le(out.data() + kChunkHashesHeaderSize + 8 * i, base::xxh3_64(file.subspan(start, end - start)), 8);
    }
  });
}

EdgeResult<EdgeChunkHashes> EdgeChunkHashes::parse(base::Bytes section, std::uint64_t section_offset) {
  if (section.size() < kChunkHashesHeaderSize)
    return edge_corrupted(fmt::format("chunk hashes section of {} bytes is shorter than its header", section.size()));
  EdgeChunkHashes h;
  h.chunk_bytes_ = read_le(section.data(), 4);
  h.covered_end_ = read_le(section.data() + 4, 8);
  if (h.chunk_bytes_ == 0 || h.covered_end_ < kEdgeHeaderSize || h.covered_end_ > section_offset)
    return edge_corrupted(fmt::format("chunk hashes of {}-byte chunks cover [{}, {}), not the bytes before them at {}",
                                      h.chunk_bytes_, kEdgeHeaderSize, h.covered_end_, section_offset));
  h.count_ = chunks_for(h.covered_end_, h.chunk_bytes_);
  if ((section.size() - kChunkHashesHeaderSize) / 8 != h.count_ || (section.size() - kChunkHashesHeaderSize) % 8 != 0)
    return edge_corrupted(fmt::format("chunk hashes section of {} bytes does not hold the {} hashes it needs",
                                      section.size(), h.count_));
  h.hashes_ = section.slice(kChunkHashesHeaderSize, section.size() - kChunkHashesHeaderSize);
  return h;
}

std::uint64_t EdgeChunkHashes::first_chunk(std::uint64_t start) const {
  return (start - kEdgeHeaderSize) / chunk_bytes_;
}

std::uint64_t EdgeChunkHashes::last_chunk(std::uint64_t end) const { return (end - 1 - kEdgeHeaderSize) / chunk_bytes_; }

std::uint64_t EdgeChunkHashes::chunk_start(std::uint64_t i) const { return kEdgeHeaderSize + i * chunk_bytes_; }

std::uint64_t EdgeChunkHashes::chunk_end(std::uint64_t i) const {
  return std::min(chunk_start(i) + chunk_bytes_, covered_end_);
}

std::uint64_t EdgeChunkHashes::hash(std::uint64_t i) const { return read_le(hashes_.data() + 8 * i, 8); }

}  // namespace korvel::table
