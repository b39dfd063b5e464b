// Versions of one node as the reads meet them (a memtable entry, a table row) and the
// last-write-wins merge of versions: a version replaces another only with a strictly greater LSN,
// so on equal LSNs the version merged first stays.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "korvel/core/storage_error.h"
#include "korvel/read/node_view.h"
#include "korvel/storage/memtable.h"
#include "korvel/table/node_reader.h"

namespace korvel::read {

// One version: a live node, or a tombstone (no view).
struct NodeVersion {
  std::uint64_t lsn = 0;
  NodeAnswer view;
};

// Keeps `incoming` only when there is no version yet or its LSN is strictly greater.
inline void merge_newer(std::optional<NodeVersion>& current, NodeVersion incoming) {
  if (!current || incoming.lsn > current->lsn) current = std::move(incoming);
}

// A memtable entry of `id`: its write record's labels (resolved without fallback), properties and
// schema version; a tombstone gives no view. An upsert whose JSON does not parse is a Json error.
core::StorageResult<NodeVersion> version_from_memtable(const core::NodeId& id, const storage::MemEntry& entry,
                                                       std::span<const std::string> label_dict);

// The answer of a table point read, or none when the table has no row for the id.
std::optional<NodeVersion> version_from_table(table::NodeSstLookup found);

}  // namespace korvel::read
