#include "korvel/storage/staged_record_arena.h"

#include <algorithm>
#include <utility>

#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"

namespace korvel::storage {

core::StorageResult<base::Bytes> StagedRecordArena::encode(const WalEntry& entry) {
  const std::uint64_t size = wal_entry_encoded_size(entry);
  // Oversized entries go the plain way, which also reports those no record can hold.
  if (size > kBlockSize / 4) return encode_wal_entry(entry);
  std::vector<std::uint8_t>& block = block_with_room(static_cast<std::size_t>(size));
  const std::size_t offset = block.size();
  KORVEL_TRY(append_wal_entry(entry, block));
  return base::Bytes::borrow(blocks_.back(), block.data() + offset, block.size() - offset);
}

core::StorageResult<std::vector<base::Bytes>> StagedRecordArena::encode_all(std::span<const WalEntry> entries) {
  constexpr std::size_t kRange = 1024;
  const std::size_t n = entries.size();
  const std::size_t ranges = (n + kRange - 1) / kRange;
  std::vector<std::uint64_t> sizes(n);
  std::vector<std::uint64_t> range_start(ranges + 1, 0);
  base::parallel_for(n, kRange, [&](std::size_t begin, std::size_t end) {
    std::uint64_t total = 0;
    for (std::size_t i = begin; i < end; ++i) total += sizes[i] = wal_entry_encoded_size(entries[i]);
    range_start[begin / kRange + 1] = total;
  });
  for (std::size_t r = 0; r < ranges; ++r) range_start[r + 1] += range_start[r];
  std::vector<base::Bytes> out(n);
  const bool one_by_one = range_start.back() > kBlockSize ||
                          std::ranges::any_of(sizes, [](std::uint64_t size) { return size > kBlockSize / 4; });
  if (one_by_one) {
    for (std::size_t i = 0; i < n; ++i) {
      KORVEL_ASSIGN_OR_RETURN(out[i], encode(entries[i]));
    }
    return out;
  }
  // The records go where encoding them one by one would put them: one after another in the block
  // being filled, each range of them written in its place. A range's records share one owner of
  // their own that holds the block: with the block's own count behind every record, the cores
  // would take turns at one cache line for each record they hand out.
  std::vector<std::uint8_t>& block = block_with_room(static_cast<std::size_t>(range_start.back()));
  const Block& owner = blocks_.back();
  const std::size_t base = block.size();
  block.resize(base + static_cast<std::size_t>(range_start.back()));
  base::parallel_for(n, kRange, [&](std::size_t begin, std::size_t end) {
    const auto range_owner = std::make_shared<const Block>(owner);
    std::uint8_t* at = block.data() + base + static_cast<std::size_t>(range_start[begin / kRange]);
    for (std::size_t i = begin; i < end; ++i) {
      // No check needed: every entry is far below the largest record.
      std::uint8_t* const next = write_wal_entry(entries[i], at);
      out[i] = base::Bytes::borrow(range_owner, at, static_cast<std::size_t>(next - at));
      at = next;
    }
  });
  return out;
}

std::vector<std::uint8_t>& StagedRecordArena::block_with_room(std::size_t size) {
  if (!blocks_.empty() && blocks_.back()->capacity() - blocks_.back()->size() >= size) return *blocks_.back();
  if (!spare_.empty()) {
    blocks_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  } else {
    auto block = std::make_shared<std::vector<std::uint8_t>>();
    block->reserve(kBlockSize);
    blocks_.push_back(std::move(block));
  }
  return *blocks_.back();
}

void StagedRecordArena::recycle() {
  for (Block& block : blocks_) {
    // Sole owner: no record of the block is held anywhere else, and none can be handed out again.
    if (block.use_count() != 1 || (!keep_spares_ && !spare_.empty())) continue;
    block->clear();
    spare_.push_back(std::move(block));
  }
  blocks_.clear();
}

void StagedRecordArena::keep_spares(bool keep) {
  keep_spares_ = keep;
  if (!keep && spare_.size() > 1) spare_.resize(1);
}

}  // namespace korvel::storage
