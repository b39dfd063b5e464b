#include "korvel/read/table_row_nodes.h"

#include <arrow/record_batch.h>
#include <fmt/format.h>
#include <parquet/metadata.h>

#include <algorithm>

#include "korvel/read/node_rows.h"
#include "korvel/read/row_group_reads.h"
#include "korvel/read/snapshot.h"
#include "korvel/read/table_rows.h"
#include "korvel/table/node_decode.h"
#include "korvel/table/ranged_reader.h"

namespace korvel::read {

using core::StorageResult;

namespace {

std::string derived_group_key(const Snapshot& snapshot, std::uint64_t position, int group) {
  return fmt::format("row-group\x1f{}\x1f{}", derived_table_key(snapshot, position), group);
}

// The node of row `row` (counted from the group's first row) of a decoded group.
StorageResult<NodeAnswer> node_in_group(const Snapshot& snapshot, const core::SstDescriptor& table,
                                        const core::LabelDef& def, const DecodedRowGroup& group, std::int64_t row) {
  for (const auto& batch : group.batches) {
    if (row >= batch->num_rows()) {
      row -= batch->num_rows();
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(auto columns, NodeBatchColumns::find(*batch, NodeBatchColumns::Order::OverflowFirst));
    KORVEL_ASSIGN_OR_RETURN(core::NodeId id, columns.id(row));
    if (columns.is_tombstone(row)) return NodeAnswer{};
    RowPropertyOptions options;
    options.missing_column_is_error = true;
    const RowPropertyDecoder decoder(*batch, columns, def, options);
    KORVEL_ASSIGN_OR_RETURN(core::PropertyMap properties, decoder.decode(row));
    return NodeView{id, table::decode_labels_cell(columns.labels, row, snapshot.label_dict(), table.scope_),
                    std::move(properties), columns.lsn_of(row), columns.schema_version_of(row)};
  }
  return std::unexpected(core::StorageError::invariant("row-group split: decoded fewer rows than the footer declares"));
}

}  // namespace

StorageResult<std::vector<NodeAnswer>> table_nodes_at(const Snapshot& snapshot, std::uint64_t position,
                                                      std::span<const std::uint64_t> rows) {
  std::vector<NodeAnswer> out(rows.size());
  if (rows.empty()) return out;
  const core::SstDescriptor& table = snapshot.manifest().ssts_[position];
  const ObjectKey key = snapshot.object_key(table.path_);
  const core::LabelDef def = snapshot.label_def_for_scope(table.scope_);
  WholeObject whole;
  KORVEL_ASSIGN_OR_RETURN(auto meta, table_metadata(snapshot, table, key, whole));
  const parquet::FileMetaData& file = *meta->file_;

  // The first row of every group, then the group of every row asked for.
  std::vector<std::uint64_t> starts{0};
  for (int g = 0; g < file.num_row_groups(); ++g)
    starts.push_back(starts.back() + static_cast<std::uint64_t>(file.RowGroup(g)->num_rows()));
  std::vector<int> group_of(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= starts.back())
      return std::unexpected(core::StorageError::invariant(
          fmt::format("row {} is past the end of table {}", rows[i], snapshot.object_path_text(table.path_))));
    group_of[i] = static_cast<int>(std::upper_bound(starts.begin(), starts.end(), rows[i]) - starts.begin()) - 1;
  }
  std::vector<int> groups(group_of.begin(), group_of.end());
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());

  const auto& caches = snapshot.caches();
  std::vector<std::shared_ptr<const DecodedRowGroup>> held(groups.size());
  std::vector<int> missing;
  for (std::size_t j = 0; j < groups.size(); ++j) {
    held[j] = cached_row_group(snapshot, key, groups[j]);
    if (!held[j] && caches) held[j] = caches->derived().get<DecodedRowGroup>(derived_group_key(snapshot, position, groups[j]));
    if (!held[j]) missing.push_back(groups[j]);
  }
  if (!missing.empty()) {
    KORVEL_ASSIGN_OR_RETURN(auto decoded, kept_row_groups(snapshot, table, def, key, meta, missing, whole));
    for (std::size_t m = 0; m < missing.size(); ++m) {
      const std::size_t j = static_cast<std::size_t>(std::lower_bound(groups.begin(), groups.end(), missing[m]) - groups.begin());
      held[j] = decoded[m];
      if (!caches) continue;
      const RowGroupKey rg{key.store, key.path, static_cast<std::uint64_t>(missing[m])};
      if (!caches->row_group_cache().get(rg))
        caches->derived().offer(derived_group_key(snapshot, position, missing[m]), decoded[m], decoded[m]->bytes);
    }
  }

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t j = static_cast<std::size_t>(std::lower_bound(groups.begin(), groups.end(), group_of[i]) - groups.begin());
    KORVEL_ASSIGN_OR_RETURN(out[i], node_in_group(snapshot, table, def, *held[j],
                                                  static_cast<std::int64_t>(rows[i] - starts[group_of[i]])));
  }
  return out;
}

}  // namespace korvel::read
