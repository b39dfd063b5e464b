// Opened edge tables shared through the cache set, and the object path put on their errors.
#pragma once

#include <memory>
#include <string>

#include "korvel/core/storage_error.h"

namespace korvel::table {
class EdgeSstReader;
}

namespace korvel::read {

class Snapshot;

// The table decoders report damage at "<edges>"; a read knows which object it was.
core::StorageError at_object(core::StorageError error, const std::string& path);

// The opened table at `path` (its object path text), through the snapshot's reader cache when it
// has a cache set; fetched (through the table-object cache, without a deadline check) and opened
// on a miss.
core::StorageResult<std::shared_ptr<const table::EdgeSstReader>> fetch_edge_reader(const Snapshot& snapshot,
                                                                                   const std::string& path);

}  // namespace korvel::read
