// The label scan of label_scan.cc, step for step (the memtable, then every node table, the
// newest version per id, the label tested on it), keeping each version's properties as cells of
// per-name columns instead of a map per node. Cells of versions that lose are dropped at the end.
#include "korvel/read/label_scan_columns.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "korvel/core/property_json.h"
#include "korvel/core/property_map_decoder.h"
#include "korvel/read/label_set_cache.h"
#include "korvel/read/node_rows.h"
#include "korvel/read/node_versions.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/node_decode.h"
#include "korvel/table/node_scan.h"

namespace korvel::read {

using core::StorageResult;

namespace {

constexpr std::uint32_t kTombstone = UINT32_MAX;
constexpr std::size_t kNoRow = SIZE_MAX;

// One version met, in the order met; its cells carry its index.
struct Slot {
  core::NodeId id;
  std::uint64_t lsn;
  std::uint64_t schema_version;
  std::uint32_t labels;  // kTombstone: a deletion
};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

class CellColumns {
 public:
  void start_version() { position_ = 0; }

  // The cell where the value of `name` for `slot` is to be built, holding Null.
  core::PropertyValue& cell(std::size_t slot, std::string_view name) {
    // The rows of a table mostly carry the same names in the same order: the column of the n-th
    // name of the last row is tried first.
    std::size_t column;
    if (position_ < guesses_.size() && columns_[guesses_[position_]].name == name) {
      column = guesses_[position_];
    } else {
      column = find_or_add(name);
      if (position_ < guesses_.size())
        guesses_[position_] = column;
      else
        guesses_.push_back(column);
    }
    ++position_;
    auto& cells = columns_[column].cells;
    if (!cells.empty() && cells.back().first == slot) {
      cells.back().second = core::PropertyValue::null();  // a repeated name: the last one counts
      return cells.back().second;
    }
    if (cells.size() == cells.capacity()) {
      // Moving cells is dear (each value is a variant): a column most versions carry gets room
      // for every version the scan may meet at once, a sparse one grows by doubling.
      std::size_t room = std::max<std::size_t>(cells.size() * 2, 16);
      if (cells.size() * 2 >= slot + 1) room = std::max(room, expected_versions_);
      cells.reserve(room);
    }
    return cells.emplace_back(slot, core::PropertyValue()).second;
  }

  void add(std::size_t slot, std::string_view name, core::PropertyValue&& value) {
    cell(slot, name) = std::move(value);
  }

  // How many versions the scan may meet in all (an upper bound is fine).
  void expect_versions(std::size_t n) { expected_versions_ = n; }

  // Drops the cells of `slot`, the version added last.
  void discard(std::size_t slot) {
    for (auto& column : columns_)
      if (!column.cells.empty() && column.cells.back().first == slot) column.cells.pop_back();
  }

  // The cells of the kept versions, renumbered by `row_of`, without columns left empty, ascending
  // by name.
  std::vector<ScannedPropertyColumn> finish(const std::vector<std::size_t>& row_of) && {
    std::vector<ScannedPropertyColumn> out;
    for (auto& column : columns_) {
      auto& cells = column.cells;
      std::size_t kept = 0;
      bool ascending = true;
      for (auto& cell : cells) {
        const std::size_t row = row_of[cell.first];
        if (row == kNoRow) continue;
        ascending = ascending && (kept == 0 || cells[kept - 1].first < row);
        cells[kept].first = row;
        if (&cells[kept] != &cell) cells[kept].second = std::move(cell.second);
        ++kept;
      }
      cells.resize(kept);
      if (cells.empty()) continue;
      if (!ascending) std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back(std::move(column));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

 private:
  std::size_t find_or_add(std::string_view name) {
    auto it = index_.find(name);
    if (it != index_.end()) return it->second;
    columns_.push_back({std::string(name), {}});
    index_.emplace(std::string(name), columns_.size() - 1);
    return columns_.size() - 1;
  }

  std::vector<ScannedPropertyColumn> columns_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
  std::vector<std::size_t> guesses_;
  std::size_t position_ = 0;
  std::size_t expected_versions_ = 0;
};

class LabelSets {
 public:
  std::uint32_t intern(LabelSet set) {
    auto [it, inserted] = by_set_.try_emplace(set, static_cast<std::uint32_t>(sets_.size()));
    if (inserted) sets_.push_back(std::move(set));
    return it->second;
  }

  // The set of a table row; consecutive rows with the same ids and scope share one.
  std::uint32_t of_row(const arrow::Array* column, std::int64_t row, std::span<const std::string> label_dict,
                       std::string_view scope) {
    const LabelSet& set = rows_.of_row(column, row, label_dict, scope);
    if (rows_.changed() || last_ == kTombstone) last_ = intern(set);
    return last_;
  }

  std::vector<LabelSet> take() && { return std::move(sets_); }
  const LabelSet& at(std::uint32_t i) const { return sets_[i]; }
  std::size_t size() const { return sets_.size(); }

 private:
  std::vector<LabelSet> sets_;
  std::map<LabelSet, std::uint32_t> by_set_;
  RowLabelSets rows_;
  std::uint32_t last_ = kTombstone;  // the set of the last table row
};

// The members of one version's overflow object, built in their cells.
class VersionSlots : public core::PropertySlots {
 public:
  VersionSlots(CellColumns& columns, std::size_t slot) : columns_(columns), slot_(slot) {}
  core::PropertyValue& next(std::string_view name) override { return columns_.cell(slot_, name); }

 private:
  CellColumns& columns_;
  std::size_t slot_;
};

// The overflow object of a row into the columns; a text the single pass leaves is read whole by
// the general reader, whose error is the scan's.
StorageResult<void> overflow_into(CellColumns& columns, std::size_t slot, std::string_view text) {
  VersionSlots slots(columns, slot);
  if (core::read_property_map_single_pass_into(text, slots)) return {};
  columns.discard(slot);
  auto all = core::property_map_from_json_text(text);
  if (!all) return std::unexpected(core::StorageError(std::move(all).error()));
  columns.start_version();
  for (auto& [name, value] : *all) columns.add(slot, name, std::move(value));
  return {};
}

}  // namespace

StorageResult<LabelScanColumns> scan_label_columns(const Snapshot& snapshot, std::string_view label) {
  std::vector<Slot> slots;
  CellColumns cells;
  LabelSets label_sets;
  const std::span<const std::string> label_dict = snapshot.label_dict();

  std::optional<core::StorageError> failure;
  snapshot.for_each_memtable_node([&](const core::NodeId& id, const storage::MemEntry& entry) {
    if (failure) return;
    auto version = version_from_memtable(id, entry, label_dict);
    if (!version) {
      failure = std::move(version).error();
      return;
    }
    if (!version->view) {
      slots.push_back({id, version->lsn, 0, kTombstone});
      return;
    }
    const std::size_t slot = slots.size();
    slots.push_back({id, version->lsn, version->view->schema_version, label_sets.intern(std::move(version->view->labels))});
    cells.start_version();
    for (auto& [name, value] : version->view->properties) cells.add(slot, name, std::move(value));
  });
  if (failure) return std::unexpected(std::move(*failure));

  const auto& ssts = snapshot.manifest().ssts_;
  // The row counts the manifest records, trusted only so far: past the bound columns just double.
  constexpr std::uint64_t kTrustedRows = std::uint64_t{1} << 26;
  std::uint64_t table_rows = 0;
  for (std::uint64_t position : snapshot.sst_index().all_node_ssts())
    table_rows = std::min(kTrustedRows, table_rows + std::min(kTrustedRows, ssts[position].row_count_));
  cells.expect_versions(slots.size() + static_cast<std::size_t>(table_rows));
  const RowPropertyOptions options;
  for (std::uint64_t position : snapshot.sst_index().all_node_ssts()) {
    const core::SstDescriptor& table = ssts[position];
    const core::LabelDef def = snapshot.label_def_for_scope(table.scope_);
    KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snapshot.fetch_object(table));
    KORVEL_ASSIGN_OR_RETURN(table::OpenedNodeSst opened, table::open_node_sst(def, std::move(bytes)));
    KORVEL_ASSIGN_OR_RETURN(auto batches, table::scan_node_sst(opened, {}, std::nullopt));
    for (const auto& batch : batches) {
      KORVEL_TRY(check_read_deadline());
      KORVEL_ASSIGN_OR_RETURN(auto columns,
                              NodeBatchColumns::find(*batch, NodeBatchColumns::Order::SchemaVersionFirst));
      const RowPropertyDecoder decoder(*batch, columns, def, options);
      for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
        KORVEL_ASSIGN_OR_RETURN(core::NodeId id, columns.id(row));
        const std::uint64_t lsn = columns.lsn_of(row);
        if (columns.is_tombstone(row)) {
          slots.push_back({id, lsn, 0, kTombstone});
          continue;
        }
        const std::size_t slot = slots.size();
        cells.start_version();
        if (!def.properties_.empty()) {
          // Typed columns under the overflow object: the row decoder lays one over the other.
          KORVEL_ASSIGN_OR_RETURN(core::PropertyMap properties, decoder.decode(row));
          for (auto& [name, value] : properties) cells.add(slot, name, std::move(value));
        } else if (!columns.overflow->IsNull(row)) {
          KORVEL_TRY(overflow_into(cells, slot, columns.overflow->GetView(row)));
        }
        slots.push_back({id, lsn, columns.schema_version_of(row), label_sets.of_row(columns.labels, row, label_dict, table.scope_)});
      }
    }
  }

  // The newest version per id (the first met among equal LSNs), ascending by id; sorted stably so
  // that versions of one id stay in the order met.
  std::vector<std::size_t> order(slots.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto by_id = [&](std::size_t a, std::size_t b) { return slots[a].id < slots[b].id; };
  if (!std::is_sorted(order.begin(), order.end(), by_id)) std::stable_sort(order.begin(), order.end(), by_id);
  std::vector<char> carries(label_sets.size());
  for (std::uint32_t i = 0; i < label_sets.size(); ++i) carries[i] = label_sets.at(i).find(label) != label_sets.at(i).end();

  LabelScanColumns out;
  std::vector<std::size_t> row_of(slots.size(), kNoRow);
  for (std::size_t first = 0; first < order.size();) {
    std::size_t newest = order[first], next = first + 1;
    for (; next < order.size() && slots[order[next]].id == slots[order[first]].id; ++next)
      if (slots[order[next]].lsn > slots[newest].lsn) newest = order[next];
    const Slot& s = slots[newest];
    if (s.labels != kTombstone && carries[s.labels]) {
      row_of[newest] = out.nodes.size();
      out.nodes.push_back({s.id, s.labels, s.lsn, s.schema_version});
    }
    first = next;
  }
  out.properties = std::move(cells).finish(row_of);
  out.label_sets = std::move(label_sets).take();
  return out;
}

}  // namespace korvel::read
