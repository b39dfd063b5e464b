#include "korvel/read/adjacency_properties.h"

#include <algorithm>
#include <cstdint>

#include "korvel/read/cache_set.h"
#include "korvel/read/edge_table_access.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::StorageResult;

AdjacencyProperties::AdjacencyProperties(const Snapshot& snapshot, const Csr& csr, std::span<const std::uint64_t> rows)
    : snapshot_(snapshot), csr_(csr), tables_(csr.table_paths.size()) {
  for (std::uint64_t row : rows) {
    const auto [t, table_row] = csr.origin(row);
    Table& table = tables_[t];
    if (!table.wanted) {
      table = Table{table_row, table_row, true, nullptr, 0};
      continue;
    }
    table.first = std::min(table.first, table_row);
    table.last = std::max(table.last, table_row);
  }
}

std::shared_ptr<const EdgeStreams> StreamWindows::find(std::size_t t, std::uint64_t first, std::uint64_t last) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find({t, first});
  if (it == windows_.end() || it->second.last < last) return nullptr;
  return it->second.rows;
}

std::uint32_t StreamWindows::keep(std::size_t t, std::uint64_t first, std::uint64_t last,
                                  std::shared_ptr<const EdgeStreams> rows) {
  std::lock_guard lock(mu_);
  if (decoded_[t] != UINT32_MAX) ++decoded_[t];
  const std::uint64_t count = last - first + 1;
  if (count > kMaxKeptRows) return decoded_[t];
  if (windows_.size() >= kMaxWindows || kept_rows_ > kMaxKeptRows - count) {
    windows_.clear();
    kept_rows_ = 0;
  }
  auto& kept = windows_[{t, first}];
  kept_rows_ -= kept.rows ? kept.last - first + 1 : 0;
  kept = Window{last, std::move(rows)};
  kept_rows_ += count;
  return decoded_[t];
}

std::uint32_t StreamWindows::decoded(std::size_t t) const {
  std::lock_guard lock(mu_);
  return decoded_[t];
}

StorageResult<void> AdjacencyProperties::load(std::size_t t) {
  Table& table = tables_[t];
  const std::string& path = csr_.table_paths[t];
  if (CacheSet* caches = snapshot_.caches().get()) {
    if (auto hit = caches->edge_stream_get(ObjectKey{snapshot_.store().identity, path})) {
      table.streams = std::move(hit);
      return {};
    }
  }
  table.window_first = table.first;
  if (csr_.windows) {
    if (auto kept = csr_.windows->find(t, table.first, table.last)) {
      table.streams = std::move(kept);
      return {};
    }
  }
  KORVEL_ASSIGN_OR_RETURN(auto reader, fetch_edge_reader(snapshot_, path));
  if (!csr_.windows || csr_.windows->decoded(t) >= kWindowLookupsBeforeWholeStreams) {
    table.window_first = 0;
    KORVEL_ASSIGN_OR_RETURN(table.streams, fetch_edge_streams(snapshot_, path, csr_.edge_type, *reader));
    return {};
  }
  KORVEL_ASSIGN_OR_RETURN(EdgeStreams window, decode_edge_stream_rows(snapshot_.manifest(), csr_.edge_type, *reader,
                                                                      table.first, table.last - table.first + 1));
  table.streams = std::make_shared<const EdgeStreams>(std::move(window));
  csr_.windows->keep(t, table.first, table.last, table.streams);
  return {};
}

StorageResult<core::PropertyMap> AdjacencyProperties::of(std::uint64_t row) {
  const auto [t, table_row] = csr_.origin(row);
  if (!tables_[t].streams) {
    KORVEL_TRY(load(t));
  }
  return tables_[t].streams->properties_of(table_row - tables_[t].window_first);
}

}  // namespace korvel::read
