#include "korvel/read/adjacency.h"

#include <algorithm>

#include "korvel/core/profile.h"
#include "korvel/core/sorted_ids.h"
#include "korvel/read/edge_table_access.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_columns.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::NodeId;
using core::StorageResult;

std::optional<Csr::Entries> Csr::partners_of(const NodeId& key) const {
  const std::size_t i = core::lower_bound_id(keys, key);
  if (i == keys.size() || keys[i] != key) return std::nullopt;
  const std::uint64_t begin = offsets[i];
  const std::uint64_t count = offsets[i + 1] - begin;
  return Entries{std::span(partners).subspan(begin, count), std::span(lsns).subspan(begin, count),
                 std::span(tombstones).subspan(begin, count), begin};
}

std::pair<std::size_t, std::uint64_t> Csr::origin(std::uint64_t row) const {
  auto it = std::upper_bound(table_rows_begin.begin(), table_rows_begin.end(), row);
  const auto table = static_cast<std::size_t>(it - table_rows_begin.begin()) - 1;
  return {table, row - table_rows_begin[table]};
}

std::uint64_t Csr::weight() const {
  std::uint64_t w = 64 + edge_type.size() + 16 * keys.capacity() + 8 * offsets.capacity() +
                    16 * partners.capacity() + 8 * lsns.capacity() + tombstones.capacity() +
                    8 * rows.capacity() + 8 * table_rows_begin.capacity();
  for (const std::string& path : table_paths) w += path.size();
  return w;
}

namespace {

// One table's records, numbered across the group.
struct TableRecords {
  std::vector<table::EdgeSstEntry> records;
  std::uint64_t rows_begin = 0;
};

// Appends one entry, opening a new key when it differs from the last one.
void append_entry(Csr& csr, const table::EdgeSstEntry& e, std::uint64_t row) {
  if (csr.keys.empty() || csr.keys.back() != e.key) {
    if (!csr.keys.empty()) csr.offsets.push_back(csr.partners.size());
    csr.keys.push_back(e.key);
  }
  csr.partners.push_back(e.partner);
  csr.lsns.push_back(e.lsn);
  csr.tombstones.push_back(e.tombstone ? 1 : 0);
  csr.rows.push_back(row);
}

void reserve_entries(Csr& csr, std::size_t n) {
  csr.partners.reserve(n);
  csr.lsns.reserve(n);
  csr.tombstones.reserve(n);
  csr.rows.reserve(n);
}

bool strictly_ascending(const std::vector<table::EdgeSstEntry>& records) {
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto& a = records[i - 1];
    const auto& b = records[i];
    if (a.key > b.key || (a.key == b.key && a.partner >= b.partner)) return false;
  }
  return true;
}

// The writer stores a table's records by (key, partner) with each pair once, so one such table
// is copied as it stands; anything else is merged by sorting references to the records.
void emit(Csr& csr, const std::vector<TableRecords>& tables) {
  if (tables.size() == 1 && strictly_ascending(tables.front().records)) {
    const auto& records = tables.front().records;
    reserve_entries(csr, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) append_entry(csr, records[i], i);
  } else {
    struct Ref {
      std::size_t table;
      std::size_t index;
    };
    std::vector<Ref> refs;
    std::size_t total = 0;
    for (const auto& t : tables) total += t.records.size();
    refs.reserve(total);
    for (std::size_t t = 0; t < tables.size(); ++t)
      for (std::size_t i = 0; i < tables[t].records.size(); ++i) refs.push_back(Ref{t, i});
    auto record = [&](const Ref& r) -> const table::EdgeSstEntry& { return tables[r.table].records[r.index]; };
    auto same_pair = [&](const Ref& a, const Ref& b) {
      return record(a).key == record(b).key && record(a).partner == record(b).partner;
    };
    // By pair, then the version that wins first: greater LSN, then the earlier table (and the
    // earlier record).
    std::sort(refs.begin(), refs.end(), [&](const Ref& a, const Ref& b) {
      const auto& x = record(a);
      const auto& y = record(b);
      if (x.key != y.key) return x.key < y.key;
      if (x.partner != y.partner) return x.partner < y.partner;
      if (x.lsn != y.lsn) return x.lsn > y.lsn;
      return a.table != b.table ? a.table < b.table : a.index < b.index;
    });
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < refs.size(); ++i)
      if (i == 0 || !same_pair(refs[i], refs[i - 1])) ++distinct;
    reserve_entries(csr, distinct);
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if (i > 0 && same_pair(refs[i], refs[i - 1])) continue;
      append_entry(csr, record(refs[i]), tables[refs[i].table].rows_begin + refs[i].index);
    }
  }
  if (!csr.keys.empty()) csr.offsets.push_back(csr.partners.size());
}

// The writer stores each key once, ascending, with its partners ascending.
bool strictly_ascending(const table::EdgeColumns& c) {
  for (std::size_t k = 0; k < c.keys.size(); ++k) {
    if (k > 0 && !(c.keys[k - 1] < c.keys[k])) return false;
    for (std::uint64_t i = c.offsets[k] + 1; i < c.offsets[k + 1]; ++i)
      if (!(c.partners[i - 1] < c.partners[i])) return false;
  }
  return true;
}

// A group of one table, read as columns that become the Csr's own: no entry per edge in between.
// Nothing when the table is not strictly ordered (then it is merged like any group).
StorageResult<bool> adopt_single_table(Csr& csr, const table::EdgeSstReader& reader, std::string path) {
  auto read = table::read_edge_columns(reader);
  if (!read) return std::unexpected(std::move(read).error());
  table::EdgeColumns& columns = *read;
  if (!strictly_ascending(columns)) return false;
  if (columns.partners.empty()) return true;
  csr.keys = std::move(columns.keys);
  csr.offsets = std::move(columns.offsets);
  csr.partners = std::move(columns.partners);
  csr.lsns = std::move(columns.lsns);
  csr.tombstones = std::move(columns.tombstones);
  csr.table_paths.push_back(std::move(path));
  csr.table_rows_begin.push_back(0);
  return true;
}

}  // namespace

StorageResult<Csr> build_adjacency(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction) {
  core::ScopedProfileSpan span("adjacency::build_adjacency");
  Csr csr;
  csr.edge_type = std::string(edge_type);
  csr.manifest_version = snapshot.manifest().version_;
  csr.direction = direction;
  csr.offsets.push_back(0);

  std::vector<TableRecords> tables;
  std::uint64_t rows = 0;
  const auto& ssts = snapshot.manifest().ssts_;
  const auto group = snapshot.sst_index().group(edge_table_kind(direction), edge_type);
  if (group.size() == 1) {
    std::string path = snapshot.object_path_text(ssts[group.front()].path_);
    KORVEL_ASSIGN_OR_RETURN(auto reader, fetch_edge_reader(snapshot, path));
    KORVEL_ASSIGN_OR_RETURN(const bool adopted, adopt_single_table(csr, *reader, std::move(path)));
    if (adopted) return csr;
  }
  for (std::uint64_t position : group) {
    std::string path = snapshot.object_path_text(ssts[position].path_);
    // The opened reader is shared with the lookups that decode stored properties afterwards, so
    // the table is opened and checked once.
    KORVEL_ASSIGN_OR_RETURN(auto reader, fetch_edge_reader(snapshot, path));
    auto records = reader->read_all();
    if (!records) return std::unexpected(std::move(records).error());
    // A table without records has no rows to point at; leaving it out keeps row origins unique.
    if (records->empty()) continue;
    csr.table_paths.push_back(std::move(path));
    csr.table_rows_begin.push_back(rows);
    rows += records->size();
    tables.push_back(TableRecords{std::move(*records), csr.table_rows_begin.back()});
  }
  emit(csr, tables);
  return csr;
}

}  // namespace korvel::read
