#include "korvel/table/fence_index.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "korvel/base/le_codec.h"
#include "korvel/table/edge_format.h"

namespace korvel::table {

std::vector<std::uint8_t> build_fence_index(std::span<const core::NodeId> keys) {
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

EdgeResult<FenceIndex> parse_fence_index(std::span<const std::uint8_t> section, std::uint64_t key_count) {
  if (section.size() < kFenceHeaderSize) {
    return edge_corrupted(fmt::format("fence index header truncated ({} bytes)", section.size()));
  }
  base::LeReader r(section);
  FenceIndex fence;
  fence.stride = *r.u32();
  const std::uint32_t count = *r.u32();
  const std::uint64_t expected = kFenceHeaderSize + kFenceEntrySize * std::uint64_t{count};
  if (section.size() != expected) {
    return edge_corrupted(fmt::format("fence index size mismatch: expected {}, got {}", expected, section.size()));
  }
  if (fence.stride == 0) return edge_corrupted("fence index stride is 0");
  // Read as one run of loads: the first lookup after an open waits for this parse.
  fence.entries.resize(count);
  const std::uint64_t keys_len = key_count > UINT64_MAX / kIdSize ? UINT64_MAX : key_count * kIdSize;
  const std::uint8_t* at = section.data() + kFenceHeaderSize;
  for (std::uint32_t j = 0; j < count; ++j, at += kFenceEntrySize) {
    FenceEntry& e = fence.entries[j];
    e.key = core::NodeId::from_bytes(std::span<const std::uint8_t, 16>(at, 16));
    e.position = base::load_le64(at + kIdSize);
    if (e.position % kIdSize != 0 || e.position >= keys_len) {
      return edge_corrupted(fmt::format("fence index entry {} points at {}, outside the {} key bytes", j,
                                        e.position, keys_len));
    }
    if (j == 0 && e.position != 0) {
      return edge_corrupted(fmt::format("fence index entry 0 points at {}, not at the first key", e.position));
    }
    // Keys compare as their bytes do.
    if (j > 0 && (e.position <= fence.entries[j - 1].position || std::memcmp(at, at - kFenceEntrySize, kIdSize) <= 0)) {
      return edge_corrupted(fmt::format("fence index entry {} does not ascend from entry {}", j, j - 1));
    }
  }
  return fence;
}

KeyWindow fence_window(const FenceIndex& fence, const core::NodeId& key, std::uint64_t key_count) {
  const auto& entries = fence.entries;
  if (entries.empty()) return {0, key_count, nullptr, nullptr};
  // f = number of entries whose key is at most the searched key.
  const auto f = static_cast<std::size_t>(
      std::upper_bound(entries.begin(), entries.end(), key,
                       [](const core::NodeId& k, const FenceEntry& e) { return k < e.key; }) -
      entries.begin());
  const std::size_t i = f == 0 ? 0 : f - 1;
  KeyWindow w;
  w.begin = entries[i].position / kIdSize;
  w.lower = &entries[i];
  if (f < entries.size()) {
    w.end = entries[f].position / kIdSize;
    w.upper = &entries[f];
  } else {
    w.end = key_count;
  }
  return w;
}

}  // namespace korvel::table
