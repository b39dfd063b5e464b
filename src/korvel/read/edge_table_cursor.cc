/*
 * Lets successive lookups in an edge table reuse its stream readers and opened probe, within a
 * byte budget. A lookup takes the table's cursor from the cache, reads rows through it under the
 * cursor's own lock, then settles it. Settling measures the cursor again, corrects the cache's
 * total and evicts while that exceeds the room. What a cursor gains between two settles is not in
 * the total, so code that makes one grow has to settle it afterwards.
 */
#include "korvel/read/edge_table_cursor.h"

#include "korvel/read/adjacency_cache.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_probe.h"

namespace korvel::read {

using core::StorageResult;

namespace {

// What an opened ranged table holds beyond its object, at most: the footer's section table, the
// fence index, the edge indexes it learns (one per 256 keys each) and its chunk hashes.
std::uint64_t probe_weight(const table::EdgeTableProbe& probe) {
  const table::EdgeFooter& footer = probe.footer();
  std::uint64_t w = 256;
  for (const auto& section : footer.sections) w += 64 + section.name.size();
  // Integer division drops a partial last stride, and the added 1 covers it: with a stride of 256,
  // 1000 keys count as 3 + 1 = 4 entries, or 192 bytes.
  return w + 48 * (footer.key_count / table::kEdgeIndexStride + 1) + probe.check_bytes();
}

}  // namespace

std::unique_ptr<table::StreamRowReader> whole_stream_rows(std::optional<table::StoredStream> stored,
                                                         const std::string& path) {
  if (!stored) return nullptr;
  return table::named_stream_rows(std::make_unique<table::PropStreamCursor>(std::move(*stored)), path);
}

StorageResult<std::optional<table::PropertyColumn>> EdgeTableCursor::rows(std::string_view name,
                                                                           std::uint64_t first_row,
                                                                           std::uint64_t row_count,
                                                                           const StreamSource& source) {
  // Held through `source` and the decoding, so lookups in one table take turns and the first
  // builds the reader for all. The mutex is not recursive: a `source` that called back into this
  // cursor would deadlock.
  std::lock_guard lock(mu_);
  auto it = streams_.find(name);
  if (it == streams_.end()) {
    KORVEL_ASSIGN_OR_RETURN(std::unique_ptr<table::StreamRowReader> reader, source(name));
    // A null reader is stored too, so a stream the table lacks is asked for only once.
    it = streams_.emplace(std::string(name), std::move(reader)).first;
  }
  if (!it->second) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(table::PropertyColumn values, it->second->rows(first_row, row_count));
  return values;
}

std::shared_ptr<const table::EdgeTableProbe> EdgeTableCursor::probe() const {
  std::lock_guard lock(mu_);
  return probe_;
}

void EdgeTableCursor::keep_probe(std::shared_ptr<const table::EdgeTableProbe> probe) {
  std::lock_guard lock(mu_);
  // Weighed before the move below empties `probe`. The weight is an upper bound that already
  // counts what the probe may learn later, so it is not taken again.
  probe_bytes_ = probe ? probe_weight(*probe) : 0;
  probe_ = std::move(probe);
}

std::uint64_t EdgeTableCursor::held_bytes() const {
  std::lock_guard lock(mu_);
  std::uint64_t bytes = 128 + probe_bytes_;
  for (const auto& [name, cursor] : streams_) bytes += 64 + name.size() + (cursor ? cursor->held_bytes() : 0);
  return bytes;
}

std::uint64_t EdgeTableCursor::decoded_rows(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(name);
  return it == streams_.end() || !it->second ? 0 : it->second->decoded_rows();
}

std::shared_ptr<EdgeTableCursor> EdgeCursorCache::get_or_create(const ObjectKey& key) {
  // Past this many tables the least recently used go, whatever their bytes.
  constexpr std::size_t kMaxCursors = 4096;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxCursors) evict_until(0, nullptr);
    // A new cursor enters with a charge of 0 and adds nothing to bytes_ until its first settle.
    it = entries_.emplace(key, Entry{std::make_shared<EdgeTableCursor>(), 0, 0}).first;
  }
  // Recency moves only here, under the lock, so ticks are distinct and the smallest one marks a
  // single oldest entry.
  it->second.used = ++tick_;
  return it->second.cursor;
}

void EdgeCursorCache::settle(const ObjectKey& key, const EdgeTableCursor& cursor, std::uint64_t room) {
  // Measured before mu_ is taken: held_bytes waits for the cursor's lock, and a long decode there
  // would otherwise stall the cache for every other table.
  const std::uint64_t held = cursor.held_bytes();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Dropped meanwhile, or replaced by a new cursor: nothing of this one is charged.
  if (it == entries_.end() || it->second.cursor.get() != &cursor) return;
  // bytes_ is the sum of all charges, so taking the old one off first cannot underflow: a total of
  // 1000 with a charge going from 300 to 500 becomes 1200.
  bytes_ = bytes_ - it->second.charged + held;
  it->second.charged = held;
  evict_until(room, &key);
}

void EdgeCursorCache::shrink_to(std::uint64_t room) {
  std::lock_guard lock(mu_);
  evict_until(room, nullptr);
}

void EdgeCursorCache::evict_until(std::uint64_t room, const ObjectKey* spare) {
  while (bytes_ > room && !entries_.empty()) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // The spared entry is passed over only while others remain, so a victim is always found.
      // With room 100, an older cursor of 80 and the spared one of 150, the older goes first (230
      // to 150), then the spared one as well (150 to 0).
      if (spare && it->first == *spare && entries_.size() > 1) continue;
      if (victim == entries_.end() || it->second.used < victim->second.used) victim = it;
    }
    bytes_ -= victim->second.charged;
    // Drops only the cache's reference; a lookup that still holds the cursor can finish with it.
    entries_.erase(victim);
  }
}

std::uint64_t EdgeCursorCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t EdgeCursorCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<EdgeTableCursor> edge_table_cursor(const Snapshot& snapshot, const std::string& path) {
  AdjacencyCache* cache = snapshot.adjacency_cache().get();
  if (!cache) return nullptr;
  return cache->cursors().get_or_create(ObjectKey{snapshot.store().identity, path});
}

void settle_edge_table_cursor(const Snapshot& snapshot, const std::string& path, const EdgeTableCursor& cursor) {
  AdjacencyCache* cache = snapshot.adjacency_cache().get();
  if (!cache) return;
  cache->cursors().settle(ObjectKey{snapshot.store().identity, path}, cursor, cache->cursor_room());
}

StreamRows cursor_stream_rows(const Snapshot& snapshot, const std::string& path, StreamSource source) {
  std::shared_ptr<EdgeTableCursor> cursor = edge_table_cursor(snapshot, path);
  if (!cursor) {
    return [source = std::move(source)](std::string_view name, std::uint64_t first,
                                        std::uint64_t count) -> StorageResult<std::optional<table::PropertyColumn>> {
      KORVEL_ASSIGN_OR_RETURN(std::unique_ptr<table::StreamRowReader> reader, source(name));
      if (!reader) return std::nullopt;
      KORVEL_ASSIGN_OR_RETURN(table::PropertyColumn values, reader->rows(first, count));
      return values;
    };
  }
  // The snapshot is captured by reference and must outlive the returned function. The cursor is
  // shared, so it stays usable here after an eviction, though settling it then charges nothing.
  return [&snapshot, path, cursor = std::move(cursor), source = std::move(source)](
             std::string_view name, std::uint64_t first,
             std::uint64_t count) -> StorageResult<std::optional<table::PropertyColumn>> {
    auto rows = cursor->rows(name, first, count, source);
    // Settled even when the read failed, since the call may already have added a reader to the
    // cursor.
    settle_edge_table_cursor(snapshot, path, *cursor);
    return rows;
  };
}

}  // namespace korvel::read
