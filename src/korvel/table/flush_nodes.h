// The node side of a flush: names the flush's one node table, builds its side-cars (bloom,
// unique and equality indexes of text values, label index) and its per-label statistics, and
// fills its descriptor. No I/O: the caller uploads what it returns.
#pragma once

#include <span>
#include <string>

#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/table/flush_table.h"
#include "korvel/table/node_columns.h"
#include "korvel/table/node_writer.h"

namespace korvel::table {

// `definitions` are the properties to index, ascending by name; those flagged unique get a
// unique-index side-car, those flagged indexed an equality-index side-car. `rows` are the table's
// rows as written into `written`. Each row's record is decoded once, for every side-car and the
// statistics together.
core::StorageResult<FlushedTable> flush_nodes(const store::NamespacePaths& paths,
                                              std::span<const core::PropertyDefRepr> definitions,
                                              std::span<const MemtableNodeRow> rows, NodeSstWriteResult written,
                                              const core::LabelMap& label_defs, std::span<const std::string> label_dict);

}  // namespace korvel::table
