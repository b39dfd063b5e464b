// Shared steps of the node reads that open node tables: the choice between a whole-object fetch
// and byte-range reads, and the checks a ranged read makes on what it opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvel/core/schema.h"
#include "korvel/core/sst_descriptor.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/ranged_reader.h"

namespace korvel::read {

// Tables at or above the snapshot's threshold are read by ranges.
inline bool read_by_ranges(const Snapshot& snapshot, const core::SstDescriptor& table) {
  return table.size_bytes_ >= snapshot.ranged_read_threshold();
}

table::NodeSstObjectReader ranged_reader(const Snapshot& snapshot, const std::string& path_text,
                                         const core::SstDescriptor& table,
                                         std::shared_ptr<const table::NodeSstMetadata> metadata);

// Only the number of top-level columns is compared on the ranged road: Corrupted at the object path
// "node SST has {} columns, expected {}".
core::StorageResult<void> check_ranged_column_count(const table::NodeSstMetadata& metadata,
                                                    const core::LabelDef& def, const std::string& path_text);

}  // namespace korvel::read
