// A label scan laid out by column, for callers that build columns of the result (the Arrow
// export): the nodes, their order, values and errors are those of Snapshot::scan_label(label),
// without a view, a label set or a property map per node.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The values of one property name: (row, value) for every row that has it, ascending by row
// across the parts taken in order (the pieces the scan was decoded in, joined without a copy).
struct ScannedPropertyColumn {
  std::string name;
  std::vector<ScanCells> parts;
};

// Calls fn(row, value) for every cell of `column`, ascending by row.
template <class Fn>
void for_each_cell(const ScannedPropertyColumn& column, Fn&& fn) {
  for (const auto& part : column.parts)
    for (const auto& [row, value] : part) fn(row, value);
}

struct LabelScanColumns {
  std::vector<ScannedNode> nodes;                 // ascending by id
  std::vector<LabelSet> label_sets;               // the distinct label sets of the nodes
  std::vector<ScannedPropertyColumn> properties;  // ascending by name, each name some node carries
};

struct LabelScanColumnsOptions {
  // Rows per record batch read from a table; batches are decoded side by side on the compute pool.
  std::int64_t batch_rows = 8192;
};

// Every live node carrying `label`, as Snapshot::scan_label(label) returns them.
core::StorageResult<LabelScanColumns> scan_label_columns(const Snapshot& snapshot, std::string_view label,
                                                         const LabelScanColumnsOptions& options = {});

}  // namespace korvel::read
