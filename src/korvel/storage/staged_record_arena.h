// Where a staged batch keeps its encoded WAL records: written one after another into large
// blocks, each record a slice of its block, rather than one heap buffer per record. The blocks
// nobody else holds once the batch is gone are filled again by the next batch, so a load that
// commits batch after batch writes into memory it has touched before instead of fresh pages.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/base/fill_later.h"
#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/wal_entry.h"

namespace korvel::storage {

class StagedRecordArena {
 public:
  StagedRecordArena() = default;
  // Two arenas filling one block would be a fault waiting to happen; an arena moves, never copies.
  StagedRecordArena(const StagedRecordArena&) = delete;
  StagedRecordArena& operator=(const StagedRecordArena&) = delete;
  // The arena moved from is left empty, with spares of its own.
  StagedRecordArena(StagedRecordArena&& other) noexcept
      : blocks_(std::move(other.blocks_)), spare_(std::exchange(other.spare_, std::make_shared<Spares>())),
        keep_spares_(other.keep_spares_) {}
  StagedRecordArena& operator=(StagedRecordArena&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    spare_ = std::exchange(other.spare_, std::make_shared<Spares>());
    keep_spares_ = other.keep_spares_;
    return *this;
  }

  // Large enough that a block is one allocation per few ten thousand records; a record above a
  // quarter of it gets a buffer of its own, so a block never wastes more than that at its end.
  static constexpr std::size_t kBlockSize = std::size_t{4} << 20;

  // encode_wal_entry's bytes and failures; the bytes stay valid as long as the handle does.
  core::StorageResult<base::Bytes> encode(const WalEntry& entry);

  // encode() of every entry, in order, encoded side by side on the compute pool. Fails when one
  // of them would, with the first such entry's error, and then encodes none.
  core::StorageResult<std::vector<base::Bytes>> encode_all(std::span<const WalEntry> entries) {
    std::vector<base::Bytes> out(entries.size());
    KORVEL_TRY(encode_each(entries, [&](std::size_t i, base::Bytes record) { out[i] = std::move(record); }));
    return out;
  }

  // The same, handing entry i's record to `emit(i, record)` once it is written, from whichever
  // thread wrote it; each entry is read only before its own record is emitted. A failure emits none.
  template <class Emit>
  core::StorageResult<void> encode_each(std::span<const WalEntry> entries, Emit&& emit) {
    KORVEL_ASSIGN_OR_RETURN(Layout layout, lay_out(entries));
    if (layout.one_by_one) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        KORVEL_ASSIGN_OR_RETURN(base::Bytes record, encode(entries[i]));
        emit(i, std::move(record));
      }
      return {};
    }
    base::parallel_for(entries.size(), kRange, [&](std::size_t begin, std::size_t end) {
      // A range's records in one block share one owner of their own that holds the block: with
      // the block's own count behind every record, the cores would take turns at one cache line
      // for each record they hand out.
      std::size_t group = layout.group_of(begin);
      std::shared_ptr<const Block> owner;
      for (std::size_t i = begin; i < end; ++i) {
        if (!owner || i == layout.groups[group + 1].first) {
          if (owner) ++group;
          owner = std::make_shared<const Block>(layout.groups[group].block);
        }
        std::uint8_t* const at = layout.at[i];
        // No check needed: every entry is far below the largest record.
        std::uint8_t* const next = write_wal_entry(entries[i], at);
        emit(i, base::Bytes::borrow(owner, at, static_cast<std::size_t>(next - at)));
      }
    });
    return {};
  }

  // The batch's records are gone. Blocks still held elsewhere are left to their holders; the
  // others become spare: all of them while spares are kept, else at most one.
  void recycle();

  // Keeping every spare block suits a load that commits again and again; turning it off drops
  // all spares but one.
  void keep_spares(bool keep);

  std::size_t spare_blocks() const;

  // From now on the two arenas keep their spare blocks together, each filling the blocks the other
  // let go of, from whichever thread: two batches of a load that commits one while staging the
  // other then hold about one batch's worth of blocks between them, not one each.
  void share_spares_with(StagedRecordArena& other) { spare_ = other.spare_; }

 private:
  // A block's bytes, with room for kBlockSize. Not zeroed when grown: every byte below its size
  // is written by the record laid out there before any handle to it is given out, and zeroing
  // first would cost the staging thread a pass of its own.
  using Buffer = base::FillLaterVector<std::uint8_t>;
  using Block = std::shared_ptr<Buffer>;
  static constexpr std::size_t kRange = 1024;  // entries per task

  // Where each entry's record goes: exactly where encoding them one by one would put it, one after
  // another in the block being filled and on into the next block when one is full. `groups` are
  // the runs of entries that share a block, the last one past the end.
  struct Group {
    std::size_t first = 0;
    Block block;
  };
  struct Layout {
    bool one_by_one = false;  // some entry needs a buffer of its own
    std::vector<std::uint8_t*> at;
    std::vector<Group> groups;
    std::size_t group_of(std::size_t i) const {
      return static_cast<std::size_t>(
                 std::ranges::upper_bound(groups, i, {}, [](const Group& g) { return g.first; }) - groups.begin()) -
             1;
    }
  };
  // The layout of `entries`, the room for their records taken in the blocks; fails, taking none,
  // when some entry no record can frame.
  core::StorageResult<Layout> lay_out(std::span<const WalEntry> entries);

  // A block with room for `size` more bytes: the one being filled, else a spare, else a new one.
  Buffer& block_with_room(std::size_t size);

  struct Spares {
    std::mutex mu;
    std::vector<Block> blocks;
  };
  std::vector<Block> blocks_;  // in use by the batch, the last one being filled
  std::shared_ptr<Spares> spare_ = std::make_shared<Spares>();
  bool keep_spares_ = false;
};

}  // namespace korvel::storage
