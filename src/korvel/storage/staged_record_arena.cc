#include "korvel/storage/staged_record_arena.h"

#include <utility>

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
