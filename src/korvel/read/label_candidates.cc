#include "korvel/read/label_candidates.h"

#include <arrow/record_batch.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "korvel/read/node_rows.h"
#include "korvel/read/row_group_reads.h"
#include "korvel/read/snapshot.h"
#include "korvel/read/table_rows.h"
#include "korvel/table/index_sidecar.h"
#include "korvel/table/node_decode.h"

namespace korvel::read {

namespace {

using core::StorageResult;
using LabelIds = std::vector<core::NodeId>;

// The ids a table's label-index side-car lists under `label`, read from the side-car's head and
// the bytes of that label alone: the descriptor's counts (ascending by label id, as the side-car
// lists them) give where they stand, and the entry must agree with them and with its hash. Nothing
// when the side-car cannot be read, or its descriptor describes no object of its length (the rows
// are read instead); bytes that disagree with their hash or their descriptor are damage.
StorageResult<std::optional<LabelIds>> sidecar_ids(const Snapshot& snapshot, const core::LabelIndexDescriptor& index,
                                                   std::uint32_t label) {
  const std::string path = snapshot.object_path_text(index.path_);
  auto damaged = [&](std::string detail) {
    return std::unexpected(core::StorageError::corrupted(path, fmt::format("label-index side-car: {}", detail)));
  };
  auto range = table::label_entry_range(index.per_label_counts_, index.size_bytes_, label);
  if (!range) return std::nullopt;
  const std::uint64_t head = range->checksummed ? table::kLabelSidecarHeadBytes : 8;
  auto got = snapshot.store().store->get_ranges(store::ObjectPath::from_text(path),
                                                {store::ByteRange{0, head}, store::ByteRange{range->offset, range->offset + range->length}});
  if (!got || got->size() != 2) return std::nullopt;
  auto ids = table::label_entry_ids((*got)[0].span(), (*got)[1].span(), *range, label);
  if (!ids) return damaged(std::move(ids).error());
  return std::move(*ids);
}

// The ids of the live rows of a table whose labels (the scope standing in for a row without any)
// include `label`, read from the rows themselves.
core::StorageResult<void> row_ids_with_label(const Snapshot& snapshot, const core::SstDescriptor& table,
                                             std::string_view label, LabelIds& out) {
  KORVEL_ASSIGN_OR_RETURN(auto groups, all_row_groups(snapshot, table));
  for (const auto& group : groups)
    for (const auto& batch : group->batches) {
      KORVEL_ASSIGN_OR_RETURN(auto columns, NodeBatchColumns::find(*batch, NodeBatchColumns::Order::SchemaVersionFirst));
      for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
        if (columns.is_tombstone(row)) continue;
        if (!table::decode_labels_cell(columns.labels, row, snapshot.label_dict(), table.scope_).contains(label))
          continue;
        KORVEL_ASSIGN_OR_RETURN(core::NodeId id, columns.id(row));
        out.push_back(id);
      }
    }
  return {};
}

// The ids of one table's rows that carry the label: from its side-car when it has a usable one
// (kept in the derived cache, since a table never changes), else from its rows.
core::StorageResult<void> table_ids_with_label(const Snapshot& snapshot, std::uint64_t position,
                                               std::string_view label, std::optional<std::uint32_t> label_id,
                                               LabelIds& out) {
  const core::SstDescriptor& table = snapshot.manifest().ssts_[position];
  // A scoped table lends its scope to rows without labels, and a table without a side-car (or
  // without label counts) says nothing of its rows: those are read.
  if (!table.scope_.empty() || !table.label_index_ || table.label_index_->per_label_counts_.empty())
    return row_ids_with_label(snapshot, table, label, out);
  if (!label_id) return {};
  bool listed = false;
  for (const core::LabelCount& c : table.label_index_->per_label_counts_)
    if (c.label_id_ == *label_id && c.count_ != 0) {
      listed = true;
      break;
    }
  if (!listed) return {};

  const auto& caches = snapshot.caches();
  std::string key;
  if (caches) {
    key = fmt::format("labelids\x1f{}\x1f{}", derived_table_key(snapshot, position), *label_id);
    if (auto hit = caches->derived().get<LabelIds>(key)) {
      out.insert(out.end(), hit->begin(), hit->end());
      return {};
    }
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<LabelIds> ids, sidecar_ids(snapshot, *table.label_index_, *label_id));
  if (!ids) return row_ids_with_label(snapshot, table, label, out);
  out.insert(out.end(), ids->begin(), ids->end());
  if (caches) {
    const std::uint64_t weight = key.size() + 16 * ids->size() + 64;
    // Large lists serve only to build what is kept from them: kept only where there is room, as
    // the first to go.
    auto shared = std::make_shared<const LabelIds>(std::move(*ids));
    if (weight <= caches->derived().budget() / 16)
      caches->derived().insert(std::move(key), std::move(shared), weight);
    else
      caches->derived().keep_spare(std::move(key), std::move(shared), weight);
  }
  return {};
}

}  // namespace

core::StorageResult<std::vector<core::NodeId>> label_candidate_ids(const Snapshot& snapshot, std::string_view label) {
  const std::optional<std::uint32_t> label_id = snapshot.manifest().label_dict_.lookup(label);
  LabelIds ids;
  // Each source gives a run of ids, mostly ascending already; the runs are merged.
  std::vector<std::size_t> runs = {0};
  // Entries whose labels could not be read are walked under every label, so they are met even
  // when the label is not in the dictionary.
  snapshot.for_each_memtable_labelled(label_id.value_or(storage::kUnreadableLabels),
                                      [&](const core::NodeId& id) { ids.push_back(id); });
  for (std::uint64_t position : snapshot.sst_index().all_node_ssts()) {
    runs.push_back(ids.size());
    KORVEL_TRY(table_ids_with_label(snapshot, position, label, label_id, ids));
  }
  runs.push_back(ids.size());
  for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
    const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(runs[r]);
    const auto end = ids.begin() + static_cast<std::ptrdiff_t>(runs[r + 1]);
    if (!std::is_sorted(begin, end)) std::sort(begin, end);
    std::inplace_merge(ids.begin(), begin, end);
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace korvel::read
