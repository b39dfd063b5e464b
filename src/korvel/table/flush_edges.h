// The edge side of a flush: the records of one edge type's tables, built from its memtable
// entries, and the naming of each written table with its descriptor and bloom side-car.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/storage/wal_entry.h"
#include "korvel/table/edge_table_writer.h"
#include "korvel/table/flush_table.h"

namespace korvel::table {

// One memtable edge of the type being flushed; `op` points into the frozen memtable.
struct MemtableEdgeEntry {
  core::NodeId src;
  core::NodeId dst;
  std::uint64_t lsn = 0;
  const storage::WalOp* op = nullptr;
};

struct EdgeRecords {
  std::optional<core::EdgeTypeDef> declaration;  // the schema's definition, none when undeclared
  std::vector<EdgeSstRecord> records;
};

// Forward records (key = source), in the entries' order, which must be ascending by (src, dst).
// Declared properties fill their slots as tagged property JSON; the rest go into one overflow
// object. A payload that does not decode fails with the decoder's error.
core::StorageResult<EdgeRecords> build_edge_records(const core::Schema& schema, std::string_view edge_type,
                                                    std::span<const MemtableEdgeEntry> entries);

// Turns forward records into the inverse table's: ends exchanged, sorted by (key, partner).
void invert_edge_records(std::vector<EdgeSstRecord>& records);

// Names a written edge table with a fresh id, fills its descriptor and builds its bloom side-car.
core::StorageResult<FlushedTable> name_edge_sst_objects(const store::NamespacePaths& paths, std::string_view edge_type,
                                                        EdgeDirection direction, EdgeSstWriteResult result);

}  // namespace korvel::table
