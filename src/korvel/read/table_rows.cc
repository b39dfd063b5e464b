/*
 * Reduces node tables and the memtable to row versions (id, LSN, live flag) and picks the newest
 * live version of each id across them. A table read is opened once and then walked in steps: row
 * groups are read in parallel, their rows are parsed in parallel ranges, and the results are
 * joined on the calling thread in table order. Rows that are tombstones or lack the label keep an
 * entry marked not live, because they must still hide older versions of their id. The functions at
 * the end estimate sizes and build keys for cached structures.
 */
#include "korvel/read/table_rows.h"

#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <parquet/metadata.h>
#include <fmt/format.h>

#include <algorithm>

#include "korvel/base/free_memory.h"
#include "korvel/base/parallel_for.h"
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
  // The callback returns nothing and so cannot end the iteration; after the first failure it skips
  // the remaining entries, and that error is returned below.
  snapshot.for_each_memtable_node([&](const core::NodeId& id, const storage::MemEntry& entry) {
    if (failure) return;
    auto version = version_from_memtable(id, entry, snapshot.label_dict());
    if (!version) {
      failure = std::move(version).error();
      return;
    }
    out.ids.push_back(id);
    out.lsns.push_back(version->lsn);
    // A version with no view or without the label still gets an empty slot, so the three vectors
    // stay aligned and the version can hide older table rows of its id.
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
  KORVEL_ASSIGN_OR_RETURN(const TableRowGroupsRead read, TableRowGroupsRead::open(snapshot, position, label, properties));
  // Each range's live rows, parsed on the pool and handed to `row_fn` in table order.
  struct Parsed {
    StorageResult<TableRowVersions> versions{TableRowVersions{}};
    std::vector<LabelSet> label_sets;  // each a run of rows that share it
    std::vector<std::size_t> rows;
    // Index into `label_sets` for the entry at the same place in `rows`.
    std::vector<std::uint32_t> set_of_row;
    std::vector<core::PropertyMap> properties;
  };
  TableRowVersions out;
  std::vector<Parsed> parsed;
  TableRowGroupsRead::Walk walk;
  // Sized before the parse tasks start, so each task writes only its own element and needs no
  // lock.
  walk.start = [&](std::size_t ranges) { parsed.assign(ranges, Parsed{}); };
  walk.parse = [&](std::size_t range, const TableRowGroupsRead::RowRange& rows) {
    Parsed& p = parsed[range];
    p.versions = read.read_rows(rows, [&](std::size_t row, const LabelSet& labels, core::PropertyMap& decoded) {
      // Only the last set is compared, so one that returns after another is stored again: rows
      // labelled A, A, B, A keep three sets and the indexes 0, 0, 1, 2.
      if (p.label_sets.empty() || p.label_sets.back() != labels) p.label_sets.push_back(labels);
      p.rows.push_back(row);
      p.set_of_row.push_back(static_cast<std::uint32_t>(p.label_sets.size() - 1));
      p.properties.push_back(std::move(decoded));
    });
  };
  walk.finish = [&]() -> StorageResult<void> {
    for (Parsed& p : parsed) {
      if (!p.versions) return std::unexpected(std::move(p.versions).error());
      // Rows are numbered from 0 within each range, so the offset must be taken before this
      // range's ids are appended. After a full first range of 2048 rows, row 5 of the second is
      // reported as 2053.
      const std::size_t offset = out.ids.size();
      out.ids.insert(out.ids.end(), p.versions->ids.begin(), p.versions->ids.end());
      out.lsns.insert(out.lsns.end(), p.versions->lsns.begin(), p.versions->lsns.end());
      out.live.insert(out.live.end(), p.versions->live.begin(), p.versions->live.end());
      for (std::size_t i = 0; i < p.rows.size(); ++i) row_fn(offset + p.rows[i], p.label_sets[p.set_of_row[i]], p.properties[i]);
    }
    // Drops the rows already handed over, so they do not stay in memory while the next step
    // decodes its groups.
    parsed.clear();
    return {};
  };
  KORVEL_TRY(read.walk(walk));
  return out;
}

StorageResult<TableRowGroupsRead> TableRowGroupsRead::open(const Snapshot& snapshot, std::uint64_t position,
                                                           std::string_view label,
                                                           std::optional<std::vector<std::string>> properties) {
  const core::SstDescriptor& table = snapshot.manifest().ssts_[position];
  // The read keeps a pointer to the snapshot, which must therefore outlive it; the label is
  // copied.
  TableRowGroupsRead read(snapshot, std::string(label));
  read.properties_ = std::move(properties);
  read.def_ = snapshot.label_def_for_scope(table.scope_);
  KORVEL_ASSIGN_OR_RETURN(read.read_, open_passing_table_read(snapshot, table));
  return read;
}

namespace {

// Decoded row groups held at once by a walk, in bytes as the table's footer counts them: a step's
// groups (their stored text) sit beside what is built from them.
constexpr std::uint64_t kStepBytes = std::uint64_t{384} << 20;
// Rows parsed by one task of a walk.
constexpr std::size_t kRowsPerRange = 2048;

}  // namespace

StorageResult<void> TableRowGroupsRead::walk(const Walk& walk) const {
  const std::size_t groups = read_.group_count();
  const std::size_t most = base::compute_pool().size() + 1;
  for (std::size_t first_group = 0; first_group < groups;) {
    std::size_t last_group = first_group;
    std::uint64_t taken = 0;
    while (last_group < groups && last_group - first_group < most) {
      const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(
          read_.meta->file_->RowGroup(static_cast<int>(last_group))->total_byte_size(), 0));
      // The first group of a step is taken whatever its size, otherwise one above the bound would
      // keep the walk from advancing. Groups of 200, 150 and 100 MiB give a first step of two: 350
      // fits in 384, 450 does not.
      if (last_group > first_group && taken + size > kStepBytes) break;
      taken += size;
      ++last_group;
    }
    KORVEL_TRY(check_read_deadline());
    // One slot per group, so results stay in table order whichever task ends first, and the loop
    // below meets the earliest failing group first.
    std::vector<StorageResult<Batches>> batches(last_group - first_group);
    base::parallel_for(batches.size(), 1, [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i)
        batches[i] = read_passing_group(*snapshot_, read_, static_cast<int>(first_group + i));
    });
    std::vector<RowRange> ranges;
    for (auto& group : batches) {
      if (!group) return std::unexpected(std::move(group).error());
      std::size_t rows = 0;
      for (const auto& batch : *group) rows += static_cast<std::size_t>(batch->num_rows());
      // A range never spans two groups: 5000 rows give [0, 2048), [2048, 4096) and [4096, 5000),
      // and an empty group gives none. Each range points into `batches`, which must stay unchanged
      // until the step is finished.
      for (std::size_t first = 0; first < rows; first += kRowsPerRange)
        ranges.push_back({first, std::min(rows, first + kRowsPerRange), &*group});
    }
    walk.start(ranges.size());
    base::parallel_for(ranges.size(), 1, [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) walk.parse(i, ranges[i]);
    });
    KORVEL_TRY(walk.finish());
    first_group = last_group;
  }
  // What the steps decoded and parsed is free now, much of it in the arenas of the pool's threads
  // and in the columnar library's pool: resident memory nothing uses unless handed back.
  base::release_free_memory();
  arrow::default_memory_pool()->ReleaseUnused();
  return {};
}

StorageResult<TableRowVersions> TableRowGroupsRead::read_rows(const RowRange& rows, const RowFn& row_fn) const {
  const Batches& batches = *rows.batches;
  const std::size_t first = rows.first, last = rows.last;
  const Snapshot& snapshot = *snapshot_;
  RowPropertyOptions options;
  if (properties_) {
    options.admits = [&](std::string_view name) {
      return std::find(properties_->begin(), properties_->end(), name) != properties_->end();
    };
    // An empty list admits no name, so the overflow has nothing to offer. With no list at all,
    // both options keep their defaults.
    options.skip_overflow = properties_->empty();
  }
  TableRowVersions out;
  RowLabelSets labels;
  std::size_t batch_first = 0;  // the group row of the batch's first row
  for (const auto& batch : batches) {
    const auto batch_rows = static_cast<std::size_t>(batch->num_rows());
    // Batches that end before the range are passed over by row count alone. With batches of 1000
    // rows and the range [2048, 4096), two are skipped and the third is read from its row 48.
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
      // The id and LSN are already recorded, so a tombstone adds only its flag, which keeps the
      // three vectors the same length.
      if (columns.is_tombstone(row)) {
        out.live.push_back(0);
        continue;
      }
      const LabelSet& set = labels.of_row(columns.labels, row, snapshot.label_dict(), read_.table->scope_);
      const bool live = set.find(label_) != set.end();
      out.live.push_back(live ? 1 : 0);
      // The ordinal counts rows dropped here too, so the numbers given to `row_fn` can have gaps
      // but still index the returned versions.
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
    // Comparing the end ids is enough because each table ascends by id. An id shared at the
    // boundary gives false, since its two versions must then be compared by LSN.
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
  // No id can then occur in two tables, so the live rows are copied out without sorting or
  // comparing LSNs.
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
  // The memtable's versions go in first: with the stable sort and the strict LSN test below, they
  // win over table rows of equal LSN.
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
    // On equal LSNs the version met first stays: 5, 9, 9 picks the second.
    for (; next < slots.size() && slots[next].id == slots[first].id; ++next)
      if (slots[next].lsn > slots[newest].lsn) newest = next;
    // Liveness is tested only once the newest version is known. Dropping dead versions earlier
    // would let an older live row bring back a deleted node.
    if (slots[newest].live) out.push_back({slots[newest].id, slots[newest].table, slots[newest].row});
    first = next;
  }
  return out;
}

namespace {

// Counts capacity rather than length, since that is what is allocated, and recurses into lists and
// maps. A float vector with capacity 768 adds 3072 bytes to the value's own size.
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

// Neither the position nor the manifest version enters the text, so snapshots listing the same
// table at different places get the same key.
std::string derived_table_key(const Snapshot& snapshot, std::uint64_t position) {
  return fmt::format("{}\x1f{}", snapshot.store().identity,
                     snapshot.object_path_text(snapshot.manifest().ssts_[position].path_));
}

std::optional<std::string> derived_snapshot_key(const Snapshot& snapshot) {
  if (!snapshot.caches() || snapshot.sees_staged_entries()) return std::nullopt;
  const core::Manifest& m = snapshot.manifest();
  // The memtable entry count stands beside the manifest version, so two views that differ only in
  // that count still get different keys.
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", snapshot.store().identity, snapshot.prefix(), m.version_,
                     m.epoch_, m.writer_id_.to_string(), snapshot.committed_memtable_entries());
}

}  // namespace korvel::read
