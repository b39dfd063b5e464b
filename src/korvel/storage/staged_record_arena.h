// Where a staged batch keeps its encoded WAL records: written one after another into large
// blocks, each record a slice of its block, rather than one heap buffer per record. The blocks
// nobody else holds once the batch is gone are filled again by the next batch, so a load that
// commits batch after batch writes into memory it has touched before instead of fresh pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/wal_entry.h"

namespace korvel::storage {

class StagedRecordArena {
 public:
  StagedRecordArena() = default;
  // Two arenas filling one block would be a fault waiting to happen; an arena moves, never copies.
  StagedRecordArena(const StagedRecordArena&) = delete;
  StagedRecordArena& operator=(const StagedRecordArena&) = delete;
  StagedRecordArena(StagedRecordArena&&) noexcept = default;
  StagedRecordArena& operator=(StagedRecordArena&&) noexcept = default;

  // Large enough that a block is one allocation per few ten thousand records; a record above a
  // quarter of it gets a buffer of its own, so a block never wastes more than that at its end.
  static constexpr std::size_t kBlockSize = std::size_t{4} << 20;

  // encode_wal_entry's bytes and failures; the bytes stay valid as long as the handle does.
  core::StorageResult<base::Bytes> encode(const WalEntry& entry);

  // encode() of every entry, in order, encoded side by side on the compute pool. Fails when one
  // of them would, with the first such entry's error, and then encodes none.
  core::StorageResult<std::vector<base::Bytes>> encode_all(std::span<const WalEntry> entries);

  // The batch's records are gone. Blocks still held elsewhere are left to their holders; the
  // others become spare: all of them while spares are kept, else at most one.
  void recycle();

  // Keeping every spare block suits a load that commits again and again; turning it off drops
  // all spares but one.
  void keep_spares(bool keep);

  std::size_t spare_blocks() const { return spare_.size(); }

 private:
  using Block = std::shared_ptr<std::vector<std::uint8_t>>;
  // A block with room for `size` more bytes: the one being filled, else a spare, else a new one.
  std::vector<std::uint8_t>& block_with_room(std::size_t size);

  std::vector<Block> blocks_;  // in use by the batch, the last one being filled
  std::vector<Block> spare_;
  bool keep_spares_ = false;
};

}  // namespace korvel::storage
