// The edges of one edge type held column by column: where the frozen memtable holds each edge's
// key and entry (its ends, LSN and tombstone), and the text of every property stream. A flush
// keeps its edges this way rather than as one record per edge, so a large edge set costs a few
// flat arrays instead of a heap block per edge and value, and the forward and inverse tables
// read the same columns in their own orders.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/storage/mem_map.h"
#include "korvel/base/fill_later.h"

namespace korvel::table {

// One memtable edge of the type being flushed: its key and its entry, where the frozen memtable
// holds them. Two pointers rather than a copy of the ends: a flush of millions of edges then
// adds 16 bytes per edge beside the memtable, not 48. Nothing to construct, so that a list of
// them can be sized without being zeroed (FillLaterVector).
struct MemtableEdgeEntry {
  const storage::MemKey::Edge* key;
  const storage::MemEntry* entry;

  const core::NodeId& src() const { return key->src; }
  const core::NodeId& dst() const { return key->dst; }
  std::uint64_t lsn() const { return entry->lsn; }
  const storage::WalOp& op() const { return entry->op; }
  bool tombstone() const { return entry->op.is_tombstone(); }
  // Asks for what the accessors read.
  void prefetch() const {
    __builtin_prefetch(&key->src);
    __builtin_prefetch(&key->dst);
    __builtin_prefetch(&entry->lsn);
  }
};

// The text values of one property stream, one per edge (none for a null), gathered in chunks of
// kEdgeColumnChunk edges so that chunks can be filled side by side.
class EdgeValueColumn {
 public:
  // One chunk's values, in edge order. While the chunk is filled a value is a view: of a copy
  // the chunk keeps, or of text that outlives the filling (a payload in the frozen memtable), so
  // nothing is copied twice. Sealed, the values lie packed in one block of exactly their size,
  // in edge order, which later walks read in sequence.
  class Chunk {
   public:
    // Keeps a copy of the value.
    void append(std::optional<std::string_view> value) { pending_.push_back(value ? keep(*value) : null_view()); }
    // Refers to text that lives at least until the chunk is sealed.
    void append_held(std::optional<std::string_view> value) { pending_.push_back(value ? *value : null_view()); }
    void reserve(std::size_t values) { pending_.reserve(values); }

    // Packs the values; the chunk takes no more.
    void seal() {
      std::size_t total = 0;
      for (const std::string_view v : pending_) total += v.size();
      text_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(total, 1));
      wide_ = total >= kNull32;
      if (wide_) wide_ends_.reserve(pending_.size());
      else ends_.reserve(pending_.size());
      std::size_t at = 0;
      for (const std::string_view v : pending_) {
        const bool null = v.data() == null_view().data();
        if (!v.empty()) std::memcpy(text_.get() + at, v.data(), v.size());
        at += v.size();
        if (wide_) wide_ends_.push_back(at | (null ? kNull64 : 0));
        else ends_.push_back(static_cast<std::uint32_t>(at) | (null ? kNull32 : 0));
      }
      pending_ = std::vector<std::string_view>();
      blocks_ = std::vector<std::unique_ptr<char[]>>();
      used_ = room_ = 0;
    }

    // Only once sealed.
    std::optional<std::string_view> at(std::size_t i) const {
      std::uint64_t begin, end;
      if (wide_) {
        end = wide_ends_[i];
        if (end & kNull64) return std::nullopt;
        begin = i == 0 ? 0 : wide_ends_[i - 1] & ~kNull64;
      } else {
        end = ends_[i];
        if (end & kNull32) return std::nullopt;
        begin = i == 0 ? 0 : ends_[i - 1] & ~kNull32;
      }
      return std::string_view(text_.get() + begin, end - begin);
    }
    void prefetch(std::size_t i) const {
      if (wide_) __builtin_prefetch(wide_ends_.data() + i);
      else __builtin_prefetch(ends_.data() + i);
    }
    // Asks for the last byte of value i's text (with its start, but for a long value); reads its
    // end, which should be asked for first.
    void prefetch_text(std::size_t i) const {
      const std::uint64_t end = wide_ ? wide_ends_[i] & ~kNull64 : ends_[i] & ~kNull32;
      __builtin_prefetch(text_.get() + (end > 0 ? end - 1 : 0));
    }

   private:
    static constexpr std::uint32_t kNull32 = std::uint32_t{1} << 31;
    static constexpr std::uint64_t kNull64 = std::uint64_t{1} << 63;
    // Blocks of kept copies: a block never moves, so the views into it stay good.
    static constexpr std::size_t kBlock = 1 << 16;
    static std::string_view null_view() {
      static constexpr char kNull = 0;
      return std::string_view(&kNull, 0);
    }
    std::string_view keep(std::string_view value) {
      if (blocks_.empty() || room_ < value.size()) {
        const std::size_t size = std::max(kBlock, value.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        used_ = 0;
        room_ = size;
      }
      char* at = blocks_.back().get() + used_;
      if (!value.empty()) std::memcpy(at, value.data(), value.size());
      used_ += value.size();
      room_ -= value.size();
      return std::string_view(at, value.size());
    }
    // While filled.
    std::vector<std::string_view> pending_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0, room_ = 0;
    // Once sealed: the end of each value in text_, with a flag for a null; 32 bits while the text
    // is under 2^31 bytes, as it all but always is.
    std::unique_ptr<char[]> text_;
    std::vector<std::uint32_t> ends_;
    std::vector<std::uint64_t> wide_ends_;
    bool wide_ = false;
  };

  explicit EdgeValueColumn(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  std::vector<Chunk>& chunks() { return chunks_; }
  std::optional<std::string_view> at(std::size_t edge) const {
    return chunks_[edge / kChunk].at(edge % kChunk);
  }
  void prefetch(std::size_t edge) const { chunks_[edge / kChunk].prefetch(edge % kChunk); }
  void prefetch_text(std::size_t edge) const { chunks_[edge / kChunk].prefetch_text(edge % kChunk); }

  static constexpr std::size_t kChunk = 4096;

 private:
  std::string name_;
  std::vector<Chunk> chunks_;
};

inline constexpr std::size_t kEdgeColumnChunk = EdgeValueColumn::kChunk;

struct EdgeWriteColumns {
  // Forward order: ascending by (src, dst). The list is the caller's and outlives the columns.
  std::span<const MemtableEdgeEntry> ends;
  // The overflow stream first, then one per declared property in declaration order.
  std::vector<EdgeValueColumn> values;

  std::size_t size() const { return ends.size(); }
};

// The inverse table's order of the edges of one type, with the ends it reads gathered beside it:
// walked through the memtable instead, its order reaches each edge's key and entry at random,
// twice per edge. For fewer than 2^32 edges.
struct InverseEdgeOrder {
  // Per edge in inverse order: its forward position (low 32 bits; see lsn_base) and its source's
  // number in `sources` (high 32 bits).
  base::FillLaterVector<std::uint64_t> edges;
  // Per edge in inverse order: its destination's number in `keys`.
  base::FillLaterVector<std::uint32_t> key_numbers;
  std::vector<core::NodeId> keys;     // the distinct destinations, ascending
  std::vector<core::NodeId> sources;  // the distinct sources, in forward order

  // Set once each edge's LSN, less this base, has taken its forward position's place in `edges`
  // (take_forward_lsns): the order then no longer tells forward positions.
  std::optional<std::uint64_t> lsn_base;

  std::size_t size() const { return edges.size(); }
  static std::size_t position(std::uint64_t edge) { return static_cast<std::size_t>(edge & 0xFFFFFFFFu); }
  static std::size_t source(std::uint64_t edge) { return static_cast<std::size_t>(edge >> 32); }
};

}  // namespace korvel::table
