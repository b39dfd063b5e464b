// The fence index of a large edge table: every stride-th key with its byte position in the keys
// section, so a lookup scans one window of at most `stride` keys instead of the whole section.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/table/edge_errors.h"

namespace korvel::table {

struct FenceEntry {
  core::NodeId key;
  std::uint64_t position = 0;  // byte position of the key in the keys section
  friend bool operator==(const FenceEntry&, const FenceEntry&) = default;
};

// Read in place from the checked section bytes, which an opened table keeps instead of a copy of
// every entry: the first lookup after an open waits for the parse.
struct FenceIndex {
  std::uint32_t stride = 0;
  std::size_t size = 0;
  base::Bytes section;

  std::span<const std::uint8_t, 16> key_bytes(std::size_t j) const;
  FenceEntry entry(std::size_t j) const;
};

// Key range [begin, end) of a lookup, in key numbers.
struct KeyWindow {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  // Fence entries that bound the window (the first one at `begin`, the next one at `end` when
  // present); a lookup checks them against the keys section before trusting the window.
  std::optional<FenceEntry> lower;
  std::optional<FenceEntry> upper;
};

// The section bytes for `keys` (the table's keys in order) with the standard stride.
std::vector<std::uint8_t> build_fence_index(std::span<const core::NodeId> keys);

// Parses the section bytes (already verified against their hash) of a table with `key_count` keys.
// Besides the sizes, refuses entries that are not strictly ascending in key and position, that do
// not sit at key boundaries inside the keys section, or whose first entry is not key 0: such an
// index would hide keys from lookups.
EdgeResult<FenceIndex> parse_fence_index(base::Bytes section, std::uint64_t key_count);

// The window that holds `key` if the table has it.
KeyWindow fence_window(const FenceIndex& fence, const core::NodeId& key, std::uint64_t key_count);

}  // namespace korvel::table
