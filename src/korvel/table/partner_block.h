// Partner blocks: the sorted partners of one key, as a LEB128 count, a tag and either 16 raw
// bytes per partner (dense) or, per partner, the LEB128 delta of its first eight bytes read
// little-endian followed by its last eight bytes (split).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/table/edge_errors.h"

namespace korvel::table {

// Largest partner count that may still be split for a table of `distinct_keys` keys:
// max(1024, 4 * floor(sqrt(K))). Keys above it ("hubs") are always dense.
std::uint64_t partner_split_limit(std::uint64_t distinct_keys);

// Payload size of the split form of `partners` (ascending, at least one).
std::uint64_t split_payload_size(std::span<const core::NodeId> partners);

// Appends the block of `partners` (ascending, at least one) to `out`: dense above `split_limit`,
// otherwise split only when strictly smaller than dense. Returns the tag written.
std::uint8_t append_partner_block(std::vector<std::uint8_t>& out, std::span<const core::NodeId> partners,
                                  std::uint64_t split_limit);

// Bytes 0 to 7 of a partner read little-endian: the split form's running value, whose deltas the
// split payload holds.
inline std::uint64_t partner_split_word(const core::NodeId& id) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | id.bytes()[static_cast<std::size_t>(i)];
  return v;
}

// Whether the block of `n` partners whose split payload takes `split_size` bytes is split.
inline bool partner_block_is_split(std::uint64_t n, std::uint64_t split_size, std::uint64_t split_limit) {
  return n <= split_limit && split_size < 16 * n;
}

// Bytes the block of `n` partners takes, split or dense as partner_block_is_split says.
std::uint64_t partner_block_size(std::uint64_t n, std::uint64_t split_size, std::uint64_t split_limit);

// Writes the block append_partner_block would append at `out`, which has room for
// partner_block_size bytes; returns the end of what it wrote.
std::uint8_t* write_partner_block(std::uint8_t* out, std::span<const core::NodeId> partners,
                                  std::uint64_t split_size, std::uint64_t split_limit);

struct DecodedPartnerBlock {
  std::vector<core::NodeId> partners;
  std::uint64_t consumed = 0;  // bytes from the block's start to its end
};

// Decodes the block starting at `position` of the partners section; never reads past it and
// never reserves more ids than the remaining bytes can hold.
EdgeResult<DecodedPartnerBlock> decode_partner_block(std::span<const std::uint8_t> partners,
                                                     std::uint64_t position);

// The partner count the block starting at `position` declares (its first field only).
EdgeResult<std::uint64_t> partner_block_count(std::span<const std::uint8_t> partners, std::uint64_t position);

// Decodes the block starting at `position` into `out`, which holds exactly the count it declares
// (an error otherwise); returns the bytes consumed. The checks and errors of decode_partner_block.
EdgeResult<std::uint64_t> decode_partner_block_into(std::span<const std::uint8_t> partners, std::uint64_t position,
                                                    std::span<core::NodeId> out);

}  // namespace korvel::table
