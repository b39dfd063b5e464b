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

struct FlushEdges {
  std::optional<core::EdgeTypeDef> declaration;  // the schema's definition, none when undeclared
  EdgeWriteColumns columns;
};

// The edges of one type, in the entries' order, which must be ascending by (src, dst); the columns
// read their ends, and may read values, from `entries` and what they point at, which must outlive
// them. Declared
// properties fill their streams as tagged property JSON; the rest go into one overflow object per
// edge. A payload that does not decode fails with the decoder's error.
core::StorageResult<FlushEdges> build_edge_columns(const core::Schema& schema, std::string_view edge_type,
                                                   std::span<const MemtableEdgeEntry> entries);

// The positions of `entries` (ascending by (src, dst)) in the inverse table's order: ascending by
// (dst, src).
std::vector<std::uint64_t> inverse_edge_order(std::span<const MemtableEdgeEntry> entries);

// The same order with the ends the inverse table reads gathered beside it; for fewer than 2^32
// entries.
InverseEdgeOrder inverse_edge_gather(std::span<const MemtableEdgeEntry> entries);

// Names a written edge table with a fresh id, fills its descriptor and builds its bloom side-car.
core::StorageResult<FlushedTable> name_edge_sst_objects(const store::NamespacePaths& paths, std::string_view edge_type,
                                                        EdgeDirection direction, EdgeSstWriteResult result);

}  // namespace korvel::table
