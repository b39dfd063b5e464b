/*
 * Serializes every stride-th key of a table with its byte position, checks such bytes when a table
 * is opened, and narrows a key lookup to the stretch between two neighbouring entries. Parsing
 * copies no entries: it validates the section once and moves it into the index, and later reads
 * decode from it in place. The window search does no checks of its own, so it relies on the
 * ascending order and key-aligned positions that parsing enforces.
 */
#include "korvel/table/fence_index.h"

#include <algorithm>
#include <cstring>
#include <ranges>

#include <fmt/format.h>

#include "korvel/base/le_codec.h"
#include "korvel/table/edge_format.h"

namespace korvel::table {

std::vector<std::uint8_t> build_fence_index(std::span<const core::NodeId> keys) {
  // Rounds up, so a short last stretch gets an entry too: with a stride of 4, 9 keys give 3
  // entries, for keys 0, 4 and 8. No keys give a header with count 0.
  const std::uint64_t count = (keys.size() + kFenceStride - 1) / kFenceStride;
  base::LeWriter w;
  w.u32(kFenceStride);
  w.u32(static_cast<std::uint32_t>(count));
  for (std::uint64_t j = 0; j < count; ++j) {
    const std::uint64_t key_number = j * kFenceStride;
    w.bytes(keys[key_number].bytes());
    w.u64(key_number * kIdSize);
  }
  return w.take();
}

// The view points into `section` and is valid only as long as those bytes; `j` must be below
// `size`, which is not checked here.
std::span<const std::uint8_t, 16> FenceIndex::key_bytes(std::size_t j) const {
  return std::span<const std::uint8_t, 16>(section.data() + kFenceHeaderSize + j * kFenceEntrySize, 16);
}

FenceEntry FenceIndex::entry(std::size_t j) const {
  return FenceEntry{core::NodeId::from_bytes(key_bytes(j)), base::load_le64(key_bytes(j).data() + kIdSize)};
}

EdgeResult<FenceIndex> parse_fence_index(base::Bytes section, std::uint64_t key_count) {
  if (section.size() < kFenceHeaderSize) {
    return edge_corrupted(fmt::format("fence index header truncated ({} bytes)", section.size()));
  }
  base::LeReader r(section.span());
  FenceIndex fence;
  fence.stride = *r.u32();
  const std::uint32_t count = *r.u32();
  // Computed in 64 bits so that a large count cannot wrap; the exact match is what keeps the loop
  // below inside the section.
  const std::uint64_t expected = kFenceHeaderSize + kFenceEntrySize * std::uint64_t{count};
  if (section.size() != expected) {
    return edge_corrupted(fmt::format("fence index size mismatch: expected {}, got {}", expected, section.size()));
  }
  if (fence.stride == 0) return edge_corrupted("fence index stride is 0");
  // Saturates instead of wrapping, so a huge key count cannot shrink the allowed range.
  const std::uint64_t keys_len = key_count > UINT64_MAX / kIdSize ? UINT64_MAX : key_count * kIdSize;
  const std::uint8_t* at = section.data() + kFenceHeaderSize;
  std::uint64_t previous = 0;
  for (std::uint32_t j = 0; j < count; ++j, at += kFenceEntrySize) {
    const std::uint64_t position = base::load_le64(at + kIdSize);
    if (position % kIdSize != 0 || position >= keys_len) {
      return edge_corrupted(fmt::format("fence index entry {} points at {}, outside the {} key bytes", j,
                                        position, keys_len));
    }
    if (j == 0 && position != 0) {
      return edge_corrupted(fmt::format("fence index entry 0 points at {}, not at the first key", position));
    }
    // Keys compare as their bytes do.
    if (j > 0 && (position <= previous || std::memcmp(at, at - kFenceEntrySize, kIdSize) <= 0)) {
      return edge_corrupted(fmt::format("fence index entry {} does not ascend from entry {}", j, j - 1));
    }
    previous = position;
  }
  fence.size = count;
  fence.section = std::move(section);
  return fence;
}

KeyWindow fence_window(const FenceIndex& fence, const core::NodeId& key, std::uint64_t key_count) {
  // Without entries nothing can be narrowed, so the window is the whole table.
  if (fence.size == 0) return {0, key_count, std::nullopt, std::nullopt};
  // f = number of entries whose key is at most the searched key (keys compare as their bytes do).
  const std::size_t f = *std::ranges::partition_point(std::views::iota(std::size_t{0}, fence.size), [&](std::size_t j) {
    return std::memcmp(key.bytes().data(), fence.key_bytes(j).data(), kIdSize) >= 0;
  });
  // A key below the first entry still gets the first window. With entries at keys 0, 4 and 8,
  // searching for key 5 gives f = 2, i = 1 and the window [4, 8).
  const std::size_t i = f == 0 ? 0 : f - 1;
  KeyWindow w;
  w.lower = fence.entry(i);
  w.begin = w.lower->position / kIdSize;
  if (f < fence.size) {
    w.upper = fence.entry(f);
    w.end = w.upper->position / kIdSize;
  } else {
    // The last entry has no successor, so its window runs to the end of the table.
    w.end = key_count;
  }
  return w;
}

}  // namespace korvel::table
