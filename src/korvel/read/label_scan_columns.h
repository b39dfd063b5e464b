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
#include "korvel/read/node_view.h"

namespace korvel::read {

class Snapshot;

struct ScannedNode {
  core::NodeId id;
  std::uint32_t labels = 0;  // index into LabelScanColumns::label_sets
  std::uint64_t lsn = 0;
  std::uint64_t schema_version = 0;
};

// The values of one property name: (row, value) for every row that has it, ascending by row.
struct ScannedPropertyColumn {
  std::string name;
  std::vector<std::pair<std::size_t, core::PropertyValue>> cells;
};

struct LabelScanColumns {
  std::vector<ScannedNode> nodes;                 // ascending by id
  std::vector<LabelSet> label_sets;               // the distinct label sets of the nodes
  std::vector<ScannedPropertyColumn> properties;  // ascending by name, each name some node carries
};

// Every live node carrying `label`, as Snapshot::scan_label(label) returns them.
core::StorageResult<LabelScanColumns> scan_label_columns(const Snapshot& snapshot, std::string_view label);

}  // namespace korvel::read
