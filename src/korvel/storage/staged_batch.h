// The current batch of a writer session: every staged write in two forms at once, the encoded
// WalEntry a commit writes into its segment and the op the memtable receives once that commit is
// durable. Staging touches neither the store nor the memtable.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "korvel/core/storage_error.h"
#include "korvel/storage/mem_key.h"
#include "korvel/storage/staged_record_arena.h"
#include "korvel/storage/wal_entry.h"
#include "korvel/storage/wal_segment.h"

namespace korvel::storage {

// One staged memtable op; its upsert payload is the same shared buffer the logged entry carries.
struct StagedMemOp {
  // Not zeroed before the members' own initialisers run: a bulk load grows its list by many
  // thousands of ops at once, on the thread that stages.
  StagedMemOp() {}
  StagedMemOp(MemKey key_, std::uint64_t lsn_, WalOp op_) : key(std::move(key_)), lsn(lsn_), op(std::move(op_)) {}
  MemKey key;
  std::uint64_t lsn = 0;
  WalOp op;
  friend bool operator==(const StagedMemOp&, const StagedMemOp&) = default;
};

// The session's next-LSN counter. A write keeps the value the counter had; the counter then
// advances by one, saturating at the largest u64, so every write past the ceiling shares it.
class LsnCounter {
 public:
  explicit LsnCounter(std::uint64_t next = 1) : next_(next) {}
  std::uint64_t take() {
    const std::uint64_t lsn = next_;
    if (next_ != std::numeric_limits<std::uint64_t>::max()) ++next_;
    return lsn;
  }
  // Takes `count` LSNs at once, as `count` calls of take() would; the i-th of them is
  // nth(first, i), `first` being the value returned.
  std::uint64_t take_many(std::uint64_t count) {
    const std::uint64_t first = next_;
    next_ = nth(first, count);
    return first;
  }
  static std::uint64_t nth(std::uint64_t first, std::uint64_t i) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return i >= kMax - first ? kMax : first + i;
  }
  std::uint64_t next() const { return next_; }

 private:
  std::uint64_t next_;
};

class StagedBatch {
 public:
  // Encodes `entry` and appends it to both lists (record i and op i are the same write). An entry
  // too large for a WAL record is refused with Invariant and nothing is appended.
  core::StorageResult<void> stage_entry(WalEntry entry);
  // stage_entry of each, in order, their records encoded side by side. A failure appends none.
  core::StorageResult<void> stage_entries(std::vector<WalEntry> entries) { return stage_entries(std::span(entries)); }
  // The same, moving the keys and ops out of `entries`, whose room the caller keeps.
  core::StorageResult<void> stage_entries(std::span<WalEntry> entries);

  const std::vector<WalRecord>& wal_records() const { return wal_; }
  const std::vector<StagedMemOp>& mem_ops() const { return mem_; }
  bool empty() const { return wal_.empty(); }
  std::size_t size() const { return wal_.size(); }
  // Changes whenever writes leave the batch (release, discard, truncate), so that whatever was
  // derived from a prefix of the batch can tell it no longer holds.
  std::uint64_t generation() const { return generation_; }
  // Takes a generation above `other`'s, for a batch that takes the place of `other`.
  void succeed(const StagedBatch& other) { generation_ = std::max(generation_, other.generation_) + 1; }

  // Empties both lists and hands the ops, in staging order, to the commit that applies them.
  std::vector<StagedMemOp> release();
  // Room for `size` writes in all, so that lists growing write by write never move.
  void reserve(std::size_t size);
  // An empty batch stages its ops into `room` (emptied) where that holds more than its own list:
  // memory touched before, where a fresh list would fault in every page as it fills.
  void take_op_room(std::vector<StagedMemOp>&& room);
  // While on, the memory of the encoded records of a committed batch is kept for the next batch
  // (a bulk load commits again and again); turned off, all but a little of it goes.
  void keep_record_memory(bool keep) { arena_.keep_spares(keep); }
  // From now on the two batches keep the record memory they let go of together (see
  // StagedRecordArena::share_spares_with).
  void share_record_memory_with(StagedBatch& other) { arena_.share_spares_with(other.arena_); }
  // Drops the batch (a failed write query); the LSNs it used are not given out again.
  void discard();
  // Keeps the first `size` writes and drops the rest (a batch call that failed part-way).
  void truncate(std::size_t size);

 private:
  std::vector<WalRecord> wal_;
  std::vector<StagedMemOp> mem_;
  StagedRecordArena arena_;  // holds the payloads of wal_
  std::uint64_t generation_ = 0;
};

// The buffers of a key order, kept by a caller that sorts batch after batch of about the same
// size (a bulk load commits again and again), so that each sort writes into memory touched before.
struct KeyOrderScratch {
  // A key reduced to plain numbers that order like the key itself within one batch: the edge type
  // by its rank among the batch's edge types, the ids as big-endian halves. The position in the
  // batch comes last, so writes to the same key keep their staging order.
  struct Key {
    std::uint64_t type_rank = 0;  // 0 for a node, 1 + the rank of its type for an edge
    std::array<std::uint64_t, 4> ids{};
    std::size_t position = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  std::vector<Key> keys;
  std::vector<Key> merge;
  // The ops list of the batch last applied as a run, emptied with its room kept, for a later
  // batch to stage into (see StagedBatch::take_op_room).
  std::vector<StagedMemOp> spent_ops;
};

// The positions of `ops` in key order, stable for equal keys: applied in this order, inserts into
// an ordered map walk it from one leaf to the next, and the last write of a key still wins.
std::vector<std::size_t> staged_key_order(std::span<const StagedMemOp> ops, KeyOrderScratch* scratch = nullptr);

}  // namespace korvel::storage
