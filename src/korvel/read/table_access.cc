/*
 * Sets up byte-range reads of a node table from its descriptor's path and size, and rejects a
 * table whose footer does not have as many columns as the label's schema.
 */
#include "korvel/read/table_access.h"

#include <arrow/type.h>
#include <fmt/format.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include "korvel/store/object_path.h"
#include "korvel/table/node_schema.h"

namespace korvel::read {

table::NodeSstObjectReader ranged_reader(const Snapshot& snapshot, const std::string& path_text,
                                         const core::SstDescriptor& table,
                                         std::shared_ptr<const table::NodeSstMetadata> metadata) {
  return table::NodeSstObjectReader(snapshot.store().store, store::ObjectPath::from_text(path_text), table.size_bytes_,
                                    std::move(metadata));
}

core::StorageResult<void> check_ranged_column_count(const table::NodeSstMetadata& metadata,
                                                    const core::LabelDef& def, const std::string& path_text) {
  // Counts top-level fields, not leaf columns: a nested column may have several leaves in Parquet
  // but is one field in the Arrow schema it is compared with.
  const int got = metadata.file_->schema()->group_node()->field_count();
  const int want = table::node_sst_schema(def.properties_)->num_fields();
  if (got != want)
    return std::unexpected(
        core::StorageError::corrupted(path_text, fmt::format("node SST has {} columns, expected {}", got, want)));
  return {};
}

}  // namespace korvel::read
