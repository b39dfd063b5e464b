// A label scan laid out by column, for callers that build columns of the result (the Arrow
// export): the nodes, their order, values and errors are those of Snapshot::scan_label(label),
// without a view, a label set or a property map per node.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/label_scan_piece.h"
#include "korvel/read/node_view.h"

namespace korvel::read {

class Snapshot;

struct ScannedNode {
  core::NodeId id;
  std::uint32_t labels = 0;  // index into LabelScanColumns::label_sets
  std::uint64_t lsn = 0;
  std::uint64_t schema_version = 0;
};

// The values of one property name: (row, value) for every row that has it, in parts (the pieces
// the scan was decoded in, joined without a copy). Each part ascends by row; parts are ordered by
// their first row and may interleave where versions were not met in id order.
struct ScannedPropertyColumn {
  std::string name;
  std::vector<ScanCells> parts;
};

// Calls fn(row, value) for every cell of `column` (const or not), ascending by row.
template <class Column, class Fn>
void for_each_cell(Column& column, Fn&& fn) {
  auto& parts = column.parts;
  bool apart = true;
  for (std::size_t i = 1; i < parts.size() && apart; ++i)
    apart = parts[i - 1].empty() || parts[i].empty() || parts[i - 1].back().first < parts[i].front().first;
  if (apart) {
    for (auto& part : parts)
      for (auto& [row, value] : part) fn(row, value);
    return;
  }
  // Interleaved parts: merged through a heap of each part's next cell, as (part, index).
  std::vector<std::pair<std::size_t, std::size_t>> heads;
  for (std::size_t p = 0; p < parts.size(); ++p)
    if (!parts[p].empty()) heads.emplace_back(p, 0);
  auto after = [&](const auto& a, const auto& b) { return parts[a.first][a.second].first > parts[b.first][b.second].first; };
  std::make_heap(heads.begin(), heads.end(), after);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), after);
    auto& head = heads.back();
    auto& [row, value] = parts[head.first][head.second];
    fn(row, value);
    if (++head.second < parts[head.first].size())
      std::push_heap(heads.begin(), heads.end(), after);
    else
      heads.pop_back();
  }
}

struct LabelScanColumns {
  std::vector<ScannedNode> nodes;                 // ascending by id
  std::vector<LabelSet> label_sets;               // the distinct label sets of the nodes
  std::vector<ScannedPropertyColumn> properties;  // ascending by name, each name some node carries
};

struct LabelScanColumnsOptions {
  // Rows per slice of a table's rows; slices are decoded side by side on the compute pool.
  std::int64_t batch_rows = 8192;
  // Only these properties are decoded and returned (all when absent), as a projection of
  // Snapshot::scan_label decodes them: an empty list reads no overflow object at all.
  std::optional<std::vector<std::string>> properties{};
};

// Every live node carrying `label`, as Snapshot::scan_label(label, options.properties, {}) returns them.
core::StorageResult<LabelScanColumns> scan_label_columns(const Snapshot& snapshot, std::string_view label,
                                                         const LabelScanColumnsOptions& options = {});

}  // namespace korvel::read
