#include "korvel/storage/staged_record_arena.h"

#include <algorithm>
#include <utility>

#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"
#include "korvel/storage/wal_format.h"

namespace korvel::storage {

core::StorageResult<base::Bytes> StagedRecordArena::encode(const WalEntry& entry) {
  const std::uint64_t size = wal_entry_encoded_size(entry);
  // Oversized entries go the plain way, which also reports those no record can hold.
  if (size > kBlockSize / 4) return encode_wal_entry(entry);
  Buffer& block = block_with_room(static_cast<std::size_t>(size));
  const std::size_t offset = block.size();
  block.resize(offset + static_cast<std::size_t>(size));  // within its capacity: no byte moves
  std::uint8_t* const at = block.data() + offset;
  // No check needed: the entry is far below the largest record.
  const auto written = static_cast<std::size_t>(write_wal_entry(entry, at) - at);
  block.resize(offset + written);
  return base::Bytes::borrow(blocks_.back(), at, written);
}

core::StorageResult<StagedRecordArena::Layout> StagedRecordArena::lay_out(std::span<const WalEntry> entries) {
  const std::size_t n = entries.size();
  std::vector<std::uint64_t> sizes(n);
  base::parallel_for(n, kRange, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) sizes[i] = wal_entry_encoded_size(entries[i]);
  });
  Layout layout;
  if (const auto large = std::ranges::find_if(sizes, [](std::uint64_t size) { return size > kBlockSize / 4; });
      large != sizes.end()) {
    // The first entry no record can frame fails the call before anything is encoded.
    for (auto it = large; it != sizes.end(); ++it)
      if (*it > wal_format::kMaxPayloadSize) {
        auto refused = encode_wal_entry(entries[static_cast<std::size_t>(it - sizes.begin())]);
        return std::unexpected(std::move(refused.error()));
      }
    layout.one_by_one = true;
    return layout;
  }
  layout.at.resize(n);
  for (std::size_t i = 0; i < n;) {
    Buffer& block = block_with_room(static_cast<std::size_t>(sizes[i]));
    layout.groups.push_back(Group{i, blocks_.back()});
    std::uint8_t* const data = block.data();
    std::size_t used = block.size();
    for (; i < n && block.capacity() - used >= sizes[i]; ++i) {
      layout.at[i] = data + used;
      used += static_cast<std::size_t>(sizes[i]);
    }
    block.resize(used);  // within its capacity: no byte moves
  }
  layout.groups.push_back(Group{n, nullptr});
  return layout;
}

StagedRecordArena::Buffer& StagedRecordArena::block_with_room(std::size_t size) {
  if (!blocks_.empty() && blocks_.back()->capacity() - blocks_.back()->size() >= size) return *blocks_.back();
  Block spare;
  {
    const std::lock_guard lock(spare_->mu);
    if (!spare_->blocks.empty()) {
      spare = std::move(spare_->blocks.back());
      spare_->blocks.pop_back();
    }
  }
  if (spare) {
    blocks_.push_back(std::move(spare));
  } else {
    auto block = std::make_shared<Buffer>();
    block->reserve(kBlockSize);
    blocks_.push_back(std::move(block));
  }
  return *blocks_.back();
}

void StagedRecordArena::recycle() {
  const std::lock_guard lock(spare_->mu);
  for (Block& block : blocks_) {
    // Sole owner: no record of the block is held anywhere else, and none can be handed out again.
    if (block.use_count() != 1 || (!keep_spares_ && !spare_->blocks.empty())) continue;
    block->clear();
    spare_->blocks.push_back(std::move(block));
  }
  blocks_.clear();
}

void StagedRecordArena::keep_spares(bool keep) {
  keep_spares_ = keep;
  const std::lock_guard lock(spare_->mu);
  if (!keep && spare_->blocks.size() > 1) spare_->blocks.resize(1);
}

std::size_t StagedRecordArena::spare_blocks() const {
  const std::lock_guard lock(spare_->mu);
  return spare_->blocks.size();
}

}  // namespace korvel::storage
