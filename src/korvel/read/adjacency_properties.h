// The stored properties of the edges one adjacency lookup returns. A table whose decoded streams
// are cached answers from them; otherwise only the rows the node needs are decoded, until the
// table has answered enough lookups that decoding its whole streams once (and caching them) pays.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/adjacency.h"
#include "korvel/read/edge_streams.h"

namespace korvel::read {

class Snapshot;

// Lookups a table answers through row windows before its whole streams are decoded: a window
// decodes a stream from its start up to the node's rows (on average half of it), while the whole
// decode also materialises a cell for every edge of the table.
inline constexpr std::uint32_t kWindowLookupsBeforeWholeStreams = 16;

// Decoded row windows kept with one adjacency, so a node asked for again is not decoded again
// (bounded in windows and rows; emptied when full), and per table the number of windows decoded.
class StreamWindows {
 public:
  explicit StreamWindows(std::size_t tables) : decoded_(tables, 0) {}

  // The window of table `t` starting at `first` and covering at least to `last`, or null.
  std::shared_ptr<const EdgeStreams> find(std::size_t t, std::uint64_t first, std::uint64_t last) const;
  // Keeps a decoded window and returns how many windows table `t` has decoded (saturating).
  std::uint32_t keep(std::size_t t, std::uint64_t first, std::uint64_t last, std::shared_ptr<const EdgeStreams> rows);
  // How many windows table `t` has decoded.
  std::uint32_t decoded(std::size_t t) const;

 private:
  // Bounds on what is kept; all of it is dropped when a new window would pass one.
  static constexpr std::size_t kMaxWindows = 256;
  static constexpr std::uint64_t kMaxKeptRows = 1 << 16;
  struct Window {
    std::uint64_t last = 0;
    std::shared_ptr<const EdgeStreams> rows;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::size_t, std::uint64_t>, Window> windows_;
  std::uint64_t kept_rows_ = 0;
  std::vector<std::uint32_t> decoded_;
};

class AdjacencyProperties {
 public:
  // `rows` are the stored rows (Csr numbering) whose properties the lookup will ask for.
  AdjacencyProperties(const Snapshot& snapshot, const Csr& csr, std::span<const std::uint64_t> rows);

  // The properties of the edge stored at `row`, which must be one of the rows given.
  core::StorageResult<core::PropertyMap> of(std::uint64_t row);

 private:
  struct Table {
    std::uint64_t first = 0;  // table rows [first, last] hold every row asked for
    std::uint64_t last = 0;
    bool wanted = false;
    std::shared_ptr<const EdgeStreams> streams;  // row 0 is `window_first`
    std::uint64_t window_first = 0;
  };

  core::StorageResult<void> load(std::size_t t);

  const Snapshot& snapshot_;
  const Csr& csr_;
  std::vector<Table> tables_;
};

}  // namespace korvel::read
