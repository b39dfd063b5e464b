#include "korvel/read/table_rows.h"

#include <arrow/record_batch.h>
#include <parquet/metadata.h>
#include <fmt/format.h>

#include <algorithm>

#include "korvel/read/label_set_cache.h"
#include "korvel/read/node_rows.h"
#include "korvel/read/node_versions.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/node_decode.h"
#include "korvel/table/node_scan.h"
#include "korvel/table/ranged_reader.h"

namespace korvel::read {

using core::StorageResult;

StorageResult<MemtableVersions> memtable_versions(const Snapshot& snapshot, std::string_view label) {
  MemtableVersions out;
  std::optional<core::StorageError> failure;
  snapshot.for_each_memtable_node([&](const core::NodeId& id, const storage::MemEntry& entry) {
    if (failure) return;
    auto version = version_from_memtable(id, entry, snapshot.label_dict());
    if (!version) {
      failure = std::move(version).error();
      return;
    }
    out.ids.push_back(id);
    out.lsns.push_back(version->lsn);
    if (version->view && version->view->has_label(label))
      out.views.push_back(std::move(version->view));
    else
      out.views.emplace_back();
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

StorageResult<TableRowVersions> read_table_rows(
    const Snapshot& snapshot, std::uint64_t position, std::string_view label,
    const std::optional<std::vector<std::string>>& properties,
    const std::function<void(std::size_t row, const LabelSet& labels, core::PropertyMap& properties)>& row_fn) {
  const core::SstDescriptor& table = snapshot.manifest().ssts_[position];
  const core::LabelDef def = snapshot.label_def_for_scope(table.scope_);
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snapshot.fetch_object(table));
  KORVEL_ASSIGN_OR_RETURN(table::OpenedNodeSst opened,
                          table::open_node_sst(def, std::move(bytes), snapshot.object_path_text(table.path_)));
  KORVEL_ASSIGN_OR_RETURN(auto batches, table::scan_node_sst(opened, {}, properties));
  RowPropertyOptions options;
  if (properties) {
    options.admits = [&](std::string_view name) {
      return std::find(properties->begin(), properties->end(), name) != properties->end();
    };
    options.skip_overflow = properties->empty();
  }
  TableRowVersions out;
  RowLabelSets labels;
  for (const auto& batch : batches) {
    KORVEL_TRY(check_read_deadline());
    KORVEL_ASSIGN_OR_RETURN(auto columns, NodeBatchColumns::find(*batch, NodeBatchColumns::Order::SchemaVersionFirst));
    const RowPropertyDecoder decoder(*batch, columns, def, options);
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      KORVEL_ASSIGN_OR_RETURN(core::NodeId id, columns.id(row));
      const std::size_t ordinal = out.ids.size();
      out.ids.push_back(id);
      out.lsns.push_back(columns.lsn_of(row));
      if (columns.is_tombstone(row)) {
        out.live.push_back(0);
        continue;
      }
      const LabelSet& set = labels.of_row(columns.labels, row, snapshot.label_dict(), table.scope_);
      const bool live = set.find(label) != set.end();
      out.live.push_back(live ? 1 : 0);
      if (!live) continue;
      KORVEL_ASSIGN_OR_RETURN(core::PropertyMap decoded, decoder.decode(row));
      row_fn(ordinal, set, decoded);
    }
  }
  return out;
}

StorageResult<TableRowGroupsRead> TableRowGroupsRead::open(const Snapshot& snapshot, std::uint64_t position,
                                                           std::string_view label,
                                                           std::optional<std::vector<std::string>> properties) {
  const core::SstDescriptor& table = snapshot.manifest().ssts_[position];
  TableRowGroupsRead read(snapshot, std::string(label));
  read.properties_ = std::move(properties);
  read.def_ = snapshot.label_def_for_scope(table.scope_);
  KORVEL_ASSIGN_OR_RETURN(read.read_, open_passing_table_read(snapshot, table));
  return read;
}

std::size_t TableRowGroupsRead::group_count() const { return read_.group_count(); }

std::vector<std::pair<std::size_t, std::size_t>> TableRowGroupsRead::steps(std::uint64_t bytes,
                                                                          std::size_t most) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t groups = group_count();
  for (std::size_t first = 0; first < groups;) {
    std::size_t last = first;
    std::uint64_t taken = 0;
    while (last < groups && last - first < std::max<std::size_t>(most, 1)) {
      const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(
          read_.meta->file_->RowGroup(static_cast<int>(last))->total_byte_size(), 0));
      if (last > first && taken + size > bytes) break;
      taken += size;
      ++last;
    }
    out.emplace_back(first, last);
    first = last;
  }
  return out;
}

StorageResult<Batches> TableRowGroupsRead::group_batches(std::size_t group) const {
  return read_passing_group(*snapshot_, read_, static_cast<int>(group));
}

StorageResult<TableRowVersions> TableRowGroupsRead::read_rows(const Batches& batches, std::size_t first,
                                                              std::size_t last, const RowFn& row_fn) const {
  const Snapshot& snapshot = *snapshot_;
  RowPropertyOptions options;
  if (properties_) {
    options.admits = [&](std::string_view name) {
      return std::find(properties_->begin(), properties_->end(), name) != properties_->end();
    };
    options.skip_overflow = properties_->empty();
  }
  TableRowVersions out;
  RowLabelSets labels;
  std::size_t batch_first = 0;  // the group row of the batch's first row
  for (const auto& batch : batches) {
    const auto batch_rows = static_cast<std::size_t>(batch->num_rows());
    if (batch_first + batch_rows <= first) {
      batch_first += batch_rows;
      continue;
    }
    if (batch_first >= last) break;
    KORVEL_ASSIGN_OR_RETURN(auto columns, NodeBatchColumns::find(*batch, NodeBatchColumns::Order::SchemaVersionFirst));
    const RowPropertyDecoder decoder(*batch, columns, def_, options);
    const std::size_t from = std::max(first, batch_first) - batch_first;
    const std::size_t to = std::min(last, batch_first + batch_rows) - batch_first;
    for (auto row = static_cast<std::int64_t>(from); row < static_cast<std::int64_t>(to); ++row) {
      KORVEL_ASSIGN_OR_RETURN(core::NodeId id, columns.id(row));
      const std::size_t ordinal = out.ids.size();
      out.ids.push_back(id);
      out.lsns.push_back(columns.lsn_of(row));
      if (columns.is_tombstone(row)) {
        out.live.push_back(0);
        continue;
      }
      const LabelSet& set = labels.of_row(columns.labels, row, snapshot.label_dict(), read_.table->scope_);
      const bool live = set.find(label_) != set.end();
      out.live.push_back(live ? 1 : 0);
      if (!live) continue;
      KORVEL_ASSIGN_OR_RETURN(core::PropertyMap decoded, decoder.decode(row));
      row_fn(ordinal, set, decoded);
    }
    batch_first += batch_rows;
  }
  return out;
}

bool tables_follow_one_another(std::span<const TableRowVersions* const> tables) {
  const core::NodeId* last = nullptr;
  for (const auto* t : tables) {
    if (t->ids.empty()) continue;
    if (last && !(*last < t->ids.front())) return false;
    last = &t->ids.back();
  }
  return true;
}

std::vector<NewestRow> newest_live_rows(const MemtableVersions& memtable,
                                        std::span<const TableRowVersions* const> tables) {
  struct Slot {
    core::NodeId id;
    std::uint64_t lsn;
    std::uint32_t table;
    std::uint32_t row;
    bool live;
  };
  std::size_t total = memtable.ids.size();
  for (const auto* t : tables) total += t->ids.size();
  if (memtable.ids.empty() && tables_follow_one_another(tables)) {
    std::vector<NewestRow> out;
    out.reserve(total);
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const TableRowVersions& rows = *tables[t];
      for (std::size_t i = 0; i < rows.ids.size(); ++i)
        if (rows.live[i]) out.push_back({rows.ids[i], static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)});
    }
    return out;
  }
  std::vector<Slot> slots;
  slots.reserve(total);
  for (std::size_t i = 0; i < memtable.ids.size(); ++i)
    slots.push_back({memtable.ids[i], memtable.lsns[i], NewestRow::kMemtable, static_cast<std::uint32_t>(i),
                     memtable.views[i].has_value()});
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const TableRowVersions& rows = *tables[t];
    for (std::size_t i = 0; i < rows.ids.size(); ++i)
      slots.push_back({rows.ids[i], rows.lsns[i], static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i),
                       rows.live[i] != 0});
  }
  auto by_id = [](const Slot& a, const Slot& b) { return a.id < b.id; };
  // Stable, so that equal ids stay in the order they were met.
  if (!std::is_sorted(slots.begin(), slots.end(), by_id)) std::stable_sort(slots.begin(), slots.end(), by_id);
  std::vector<NewestRow> out;
  out.reserve(slots.size());
  for (std::size_t first = 0; first < slots.size();) {
    std::size_t newest = first, next = first + 1;
    for (; next < slots.size() && slots[next].id == slots[first].id; ++next)
      if (slots[next].lsn > slots[newest].lsn) newest = next;
    if (slots[newest].live) out.push_back({slots[newest].id, slots[newest].table, slots[newest].row});
    first = next;
  }
  return out;
}

namespace {

std::uint64_t value_bytes(const core::PropertyValue& value) {
  std::uint64_t n = sizeof(core::PropertyValue);
  if (const auto* s = value.get_if<std::string>()) return n + s->capacity();
  if (const auto* b = value.get_if<core::ByteString>()) return n + b->capacity();
  if (const auto* v = value.get_if<core::FloatVector>()) return n + v->capacity() * 4;
  if (const auto* v = value.get_if<core::Int8Vector>()) return n + v->codes_.capacity();
  if (const auto* l = value.get_if<core::PropertyList>()) {
    for (const auto& e : *l) n += value_bytes(e);
    return n;
  }
  if (const auto* m = value.get_if<core::PropertyMap>()) return n + approximate_bytes(*m);
  return n;
}

}  // namespace

std::uint64_t approximate_bytes(const core::PropertyMap& properties) {
  std::uint64_t n = 48;
  for (const auto& [name, value] : properties) n += 64 + name.capacity() + value_bytes(value);
  return n;
}

std::string derived_table_key(const Snapshot& snapshot, std::uint64_t position) {
  return fmt::format("{}\x1f{}", snapshot.store().identity,
                     snapshot.object_path_text(snapshot.manifest().ssts_[position].path_));
}

std::optional<std::string> derived_snapshot_key(const Snapshot& snapshot) {
  if (!snapshot.caches() || snapshot.sees_staged_entries()) return std::nullopt;
  const core::Manifest& m = snapshot.manifest();
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", snapshot.store().identity, snapshot.prefix(), m.version_,
                     m.epoch_, m.writer_id_.to_string(), snapshot.committed_memtable_entries());
}

}  // namespace korvel::read
