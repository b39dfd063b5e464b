/*
 * Decodes the properties of one lookup's rows, one window of rows per table. The constructor only
 * works out each table's window; the first call of `of` for a table loads its streams, and later
 * calls index into them. The snapshot and the Csr are held by reference and must outlive the
 * object, and `of` fills tables_ without a lock, so threads must not share one.
 */
#include "korvel/read/adjacency_properties.h"

#include <algorithm>
#include <cstdint>

#include "korvel/read/cache_set.h"
#include "korvel/read/edge_table_access.h"
#include "korvel/read/edge_table_cursor.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_probe.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::StorageResult;

AdjacencyProperties::AdjacencyProperties(const Snapshot& snapshot, const Csr& csr, std::span<const std::uint64_t> rows)
    : snapshot_(snapshot), csr_(csr), tables_(csr.table_paths.size()) {
  for (std::uint64_t row : rows) {
    const auto [t, table_row] = csr.origin(row);
    Table& table = tables_[t];
    // The first row sets both ends, as the default `first` of 0 would win every min. Rows 7, 3 and
    // 9 give the window [3, 9].
    if (!table.wanted) {
      table = Table{table_row, table_row, true, nullptr, 0};
      continue;
    }
    table.first = std::min(table.first, table_row);
    table.last = std::max(table.last, table_row);
  }
}

StorageResult<void> AdjacencyProperties::load(std::size_t t) {
  Table& table = tables_[t];
  const std::string& path = csr_.table_paths[t];
  // Cached streams start at table row 0, so a hit leaves window_first at its default of 0.
  if (CacheSet* caches = snapshot_.caches().get()) {
    if (auto hit = caches->edge_stream_get(ObjectKey{snapshot_.store().identity, path})) {
      table.streams = std::move(hit);
      return {};
    }
  }
  table.window_first = table.first;
  // A table opened for ranged reads by the first lookups reads its streams' rows through them (a
  // frame at a time where its side-car allows); otherwise the reader is fetched only when a
  // stream's cursor starts, and once for all its streams.
  const std::shared_ptr<EdgeTableCursor> cursor = edge_table_cursor(snapshot_, path);
  std::shared_ptr<const table::EdgeTableProbe> probe = cursor ? cursor->probe() : nullptr;
  // The extra pointer level gives copies of the lambda one common slot, so a reader fetched for
  // one stream serves the next.
  auto reader = std::make_shared<std::shared_ptr<const table::EdgeSstReader>>();
  const StreamRows rows = cursor_stream_rows(snapshot_, path, [this, &path, reader, probe](std::string_view name)
                                                 -> StorageResult<std::unique_ptr<table::StreamRowReader>> {
    if (probe) return probe->stream_rows(name);
    if (!*reader) {
      KORVEL_ASSIGN_OR_RETURN(*reader, fetch_edge_reader(snapshot_, path));
    }
    KORVEL_ASSIGN_OR_RETURN(std::optional<table::StoredStream> stored, (*reader)->property_stream(name));
    return whole_stream_rows(std::move(stored), path);
  });
  // Both ends are included: [3, 9] decodes 7 rows, those between the wanted ones too. On failure
  // `streams` stays null, and a later call for the table loads again.
  KORVEL_ASSIGN_OR_RETURN(EdgeStreams window, decode_edge_stream_rows(snapshot_.manifest(), csr_.edge_type, rows,
                                                                      table.first, table.last - table.first + 1));
  table.streams = std::make_shared<const EdgeStreams>(std::move(window));
  return {};
}

StorageResult<core::PropertyMap> AdjacencyProperties::of(std::uint64_t row) {
  const auto [t, table_row] = csr_.origin(row);
  if (!tables_[t].streams) {
    KORVEL_TRY(load(t));
  }
  // In the window [3, 9], table row 7 is decoded row 4. The subtraction is unsigned, so a row
  // before the window would wrap.
  return tables_[t].streams->properties_of(table_row - tables_[t].window_first);
}

}  // namespace korvel::read
