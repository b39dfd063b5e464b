// What the edge lookups of one edge table object keep from one to the next until they no longer
// need it: the opened table of ranged reads (footer, fence index, edge-index side-car), and for
// each property stream a reader of its rows that keeps what it decoded (a cursor decoded as far as
// the lookups so far have needed, or the frames read so far of a stream the side-car indexes), so
// that the property rows of many lookups cost one decode of each stream, or of each frame, at most.
//
// Cursors live in the process's adjacency cache, keyed by store and object path (a table object
// never changes, so a commit that keeps the table keeps its cursor), and their bytes count against
// that cache's budget: when they do not fit beside the adjacencies, the least recently used go
// first, the growing one last.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korvel/core/storage_error.h"
#include "korvel/read/cache_keys.h"
#include "korvel/read/edge_streams.h"
#include "korvel/table/prop_stream_cursor.h"

namespace korvel::table {
class EdgeTableProbe;
}

namespace korvel::read {

class Snapshot;

// A reader of the rows of the stream called `name`, or null when the table has none.
using StreamSource = std::function<core::StorageResult<std::unique_ptr<table::StreamRowReader>>(std::string_view name)>;

// The source of a whole table's stream bytes, as its reader holds them.
std::unique_ptr<table::StreamRowReader> whole_stream_rows(std::optional<table::StoredStream> stored,
                                                         const std::string& path);

class EdgeTableCursor {
 public:
  // Rows [first_row, first_row + row_count) of the stream `name`, or nothing when the table has
  // none. `source` is asked for the stream's bytes the first time it is needed; a failure of it
  // keeps nothing.
  core::StorageResult<std::optional<table::PropertyColumn>> rows(std::string_view name, std::uint64_t first_row,
                                                                 std::uint64_t row_count, const StreamSource& source);

  std::shared_ptr<const table::EdgeTableProbe> probe() const;
  void keep_probe(std::shared_ptr<const table::EdgeTableProbe> probe);

  std::uint64_t held_bytes() const;
  // Rows decoded of the stream `name` (0 when it has not been asked for).
  std::uint64_t decoded_rows(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  // Null for a stream the table does not have.
  std::map<std::string, std::unique_ptr<table::StreamRowReader>, std::less<>> streams_;
  std::shared_ptr<const table::EdgeTableProbe> probe_;
  std::uint64_t probe_bytes_ = 0;
};

// The cursors of one process, within a share of a byte budget that the owner moves as its other
// contents grow and shrink.
class EdgeCursorCache {
 public:
  std::shared_ptr<EdgeTableCursor> get_or_create(const ObjectKey& key);
  // Charges what `cursor` holds now; then, while the cursors exceed `room`, drops the least
  // recently used, `key`'s own last.
  void settle(const ObjectKey& key, const EdgeTableCursor& cursor, std::uint64_t room);
  // Drops the least recently used cursors until they hold at most `room` bytes.
  void shrink_to(std::uint64_t room);
  std::uint64_t bytes() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<EdgeTableCursor> cursor;
    std::uint64_t charged = 0;
    std::uint64_t used = 0;  // tick of the last use
  };
  void evict_until(std::uint64_t room, const ObjectKey* spare);  // with mu_ held

  mutable std::mutex mu_;
  std::unordered_map<ObjectKey, Entry, ObjectKeyHash> entries_;
  std::uint64_t bytes_ = 0;
  std::uint64_t tick_ = 0;
};

// Rows of the streams of the table at `path` (its object path text) through the table's cursor
// in the snapshot's adjacency cache; without an adjacency cache, each ask decodes afresh from
// `source`.
StreamRows cursor_stream_rows(const Snapshot& snapshot, const std::string& path, StreamSource source);

// The table's cursor in the snapshot's adjacency cache, or null when it has none.
std::shared_ptr<EdgeTableCursor> edge_table_cursor(const Snapshot& snapshot, const std::string& path);
// Charges the cursor's current bytes to the snapshot's adjacency cache.
void settle_edge_table_cursor(const Snapshot& snapshot, const std::string& path, const EdgeTableCursor& cursor);

}  // namespace korvel::read
