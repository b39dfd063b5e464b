// The edges of one edge type held column by column: where the frozen memtable holds each edge's
// key and entry (its ends, LSN and tombstone), and the text of every property stream. A flush
// keeps its edges this way rather than as one record per edge, so a large edge set costs a few
// flat arrays instead of a heap block per edge and value, and the forward and inverse tables
// read the same columns in their own orders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/storage/mem_map.h"

namespace korvel::table {

// One memtable edge of the type being flushed: its key and its entry, where the frozen memtable
// holds them. Two pointers rather than a copy of the ends: a flush of millions of edges then
// adds 16 bytes per edge beside the memtable, not 48.
struct MemtableEdgeEntry {
  const storage::MemKey::Edge* key = nullptr;
  const storage::MemEntry* entry = nullptr;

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
  // One chunk's values as they are appended, in edge order.
  class Chunk {
   public:
    void append(std::optional<std::string_view> value) {
      if (value) chars_.append(*value);
      ends_.push_back(chars_.size() | (value ? 0 : kNull));
    }
    std::optional<std::string_view> at(std::size_t i) const {
      const std::uint64_t end = ends_[i];
      if (end & kNull) return std::nullopt;
      const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1] & ~kNull;
      return std::string_view(chars_).substr(begin, end - begin);
    }
    void prefetch(std::size_t i) const { __builtin_prefetch(ends_.data() + i); }
    void reserve(std::size_t values) { ends_.reserve(values); }

   private:
    static constexpr std::uint64_t kNull = std::uint64_t{1} << 63;
    std::string chars_;
    std::vector<std::uint64_t> ends_;  // end of each value in chars_, kNull set for a null
  };

  explicit EdgeValueColumn(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  std::vector<Chunk>& chunks() { return chunks_; }
  std::optional<std::string_view> at(std::size_t edge) const {
    return chunks_[edge / kChunk].at(edge % kChunk);
  }
  void prefetch(std::size_t edge) const { chunks_[edge / kChunk].prefetch(edge % kChunk); }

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

}  // namespace korvel::table
