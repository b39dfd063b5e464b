// The node side of a flush: names the flush's one node table, builds its side-cars (bloom,
// unique and equality indexes of text values, label index, keys) and its per-label statistics, and
// fills its descriptor. No I/O: the caller uploads what it returns.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvel/base/uuid.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/table/flush_table.h"
#include "korvel/table/index_sidecar.h"
#include "korvel/table/label_stats.h"
#include "korvel/table/node_columns.h"
#include "korvel/table/node_key_sidecar.h"
#include "korvel/table/node_writer.h"

namespace korvel::table {

// What the side-cars and the statistics gather from a node table's live rows, fed each decoded
// record once, in ascending id order (as the node table writer decodes them).
class NodeFlushPass {
 public:
  // `definitions` are the properties to index, ascending by name, and must outlive the pass;
  // those flagged unique get a unique-index side-car, those flagged indexed an equality-index
  // side-car.
  explicit NodeFlushPass(std::span<const core::PropertyDefRepr> definitions);

  void add(const core::NodeId& id, const core::NodeWriteRecord& record);

  struct Indexed {
    const core::PropertyDefRepr* def;
    std::size_t slot;
  };
  std::vector<Indexed> unique_props_, equality_props_;
  std::vector<UniqueIndexEntries> unique_;      // one per unique definition
  std::vector<EqualityIndexEntries> equality_;  // one per indexed definition
  LabelIndexEntries labels_;
  PerLabelStatsBuilder stats_;
  NodeKeysBuilder keys_;
};

// Where the node table of id `id` goes.
store::ObjectPath node_table_object_path(const store::NamespacePaths& paths, const base::Uuid& id);

// The table `id` written as `written` from `rows`, with the side-cars and statistics `pass`
// gathered from them. `streamed`, when the table was written to the store as it was built, is the
// put its upload publishes.
core::StorageResult<FlushedTable> flush_nodes(const store::NamespacePaths& paths, NodeFlushPass pass,
                                              NodeSstWriteResult written, std::span<const MemtableNodeRow> rows,
                                              const core::LabelMap& label_defs,
                                              std::span<const std::string> label_dict, const base::Uuid& id,
                                              std::shared_ptr<store::StreamedPut> streamed = nullptr);

}  // namespace korvel::table
