// The edges of one edge type held column by column: the ends, LSN and tombstone flag of each edge,
// and the text of every property stream. A flush keeps its edges this way rather than as one
// record per edge, so a large edge set costs a few flat arrays instead of a heap block per edge
// and value, and the forward and inverse tables read the same columns in their own orders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"

namespace korvel::table {

// What a table needs of one edge apart from its property values, together: the inverse table
// reads edges out of order, and one cache line then serves them all.
struct EdgeEnds {
  core::NodeId src;
  core::NodeId dst;
  std::uint64_t lsn = 0;
  bool tombstone = false;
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
  std::vector<EdgeEnds> ends;  // forward order: ascending by (src, dst)
  // The overflow stream first, then one per declared property in declaration order.
  std::vector<EdgeValueColumn> values;

  std::size_t size() const { return ends.size(); }
};

}  // namespace korvel::table
