// The stored properties of the edges one adjacency lookup returns. A table whose decoded streams
// are cached answers from them; otherwise the node's rows come from the table's stream cursors,
// which decode each stream only as far as the lookups so far have needed.
#pragma once

#include <cstdint>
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
