// Reads that need no property of a node (its presence, tombstone, labels, schema version, lsn)
// answered from the table's key side-car when it has one, without touching the table's pages.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/sst_descriptor.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/row_group_reads.h"
#include "korvel/table/node_key_sidecar.h"

namespace korvel::read {

class Snapshot;

// The rows of `pending` (ascending) that the table's key side-car holds, each as its position in
// `pending` and its row: with real lsns when `with_lsn`; without, ids whose rows the side-car's
// directory tells alone read no block and get lsn 0 (for a reader that meets one version of each id
// only). Rows told by the directory come first, then those of the blocks read, in block order.
// nullopt when the table has no key side-car; a damaged one is Corrupted at its path.
struct KeyRows {
  std::shared_ptr<const table::NodeKeyIndex> index;  // holds what the rows' label lists point into
  std::vector<std::pair<std::size_t, table::NodeKeyRow>> rows;
};
core::StorageResult<std::optional<KeyRows>> read_key_rows(const Snapshot& snapshot, const core::SstDescriptor& table,
                                                          std::span<const core::NodeId> pending, bool with_lsn);

// The label names of a table's key rows: rows share a few label lists, each resolved once (the
// table's scope standing in for a row without labels).
class KeyRowLabels {
 public:
  KeyRowLabels(std::span<const std::string> label_dict, std::string_view scope) : label_dict_(label_dict), scope_(scope) {}
  // Valid until the next call.
  const LabelSet& of(std::span<const std::uint32_t> ids);

 private:
  std::span<const std::string> label_dict_;
  std::string_view scope_;
  std::vector<std::pair<std::span<const std::uint32_t>, LabelSet>> resolved_;
};

// Merges the rows read_key_rows gives into `candidates`, as collect_table_candidates does with key
// columns only. false, with nothing merged, when the table has no key side-car.
core::StorageResult<bool> collect_key_candidates(const Snapshot& snapshot, const core::SstDescriptor& table,
                                                 std::span<const core::NodeId> pending, NodeCandidates& candidates,
                                                 bool with_lsn = true);

}  // namespace korvel::read
