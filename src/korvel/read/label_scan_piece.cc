/*
 * Gathers node versions into a ScanPiece, from the memtable or from one record batch. A version's
 * index in piece.slots ties together its id, its interned label set and its property cells, which
 * sit in one column per name. Slots must be filled in ascending order, because repeats and
 * discards look only at the last cell of a column. CellColumns::finish turns slot numbers into
 * result rows and drops the versions not kept.
 */
#include "korvel/read/label_scan_piece.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <optional>

#include "korvel/base/result.h"
#include "korvel/core/property_json.h"
#include "korvel/core/property_map_decoder.h"
#include "korvel/read/label_candidates.h"
#include "korvel/read/node_rows.h"
#include "korvel/read/node_versions.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/snapshot.h"

namespace korvel::read {

using core::StorageResult;

core::PropertyValue& CellColumns::cell(std::size_t slot, std::string_view name) {
  // The rows of a table mostly carry the same names in the same order: the column of the n-th
  // name of the last row is tried first.
  std::size_t column;
  // A wrong guess costs only a lookup, since the name is compared first: after a row with a, b, a
  // row with a, c misses at position 1, finds c and leaves it as the guess for the next row.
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
    // Moving cells is dear (each value is a variant): a column most versions carry gets room for
    // every version of the piece at once, a sparse one grows by doubling.
    std::size_t room = std::max<std::size_t>(cells.size() * 2, 16);
    // With 16 cells full at slot 20, 32 >= 21 holds and the column gets at least
    // expected_versions_; at slot 99 it does not, and room stays 32.
    if (cells.size() * 2 >= slot + 1) room = std::max(room, expected_versions_);
    cells.reserve(room);
  }
  return cells.emplace_back(slot, core::PropertyValue()).second;
}

// Only the last cell of a column can belong to the slot, as cell keeps one per slot and name.
// Emptied columns stay, so the positions in index_ and guesses_ remain right.
void CellColumns::discard(std::size_t slot) {
  for (auto& column : columns_)
    if (!column.cells.empty() && column.cells.back().first == slot) column.cells.pop_back();
}

// Compacts each column in place: kept never passes the read position, so no unread cell is
// overwritten. With row_of {5, kNoRow, 2}, the cells of slots 0, 1, 2 become rows 5 and 2. row_of
// needs an entry for every slot that has a cell.
std::vector<NamedCells> CellColumns::finish(std::span<const std::size_t> row_of) && {
  std::vector<NamedCells> out;
  for (auto& column : columns_) {
    auto& cells = column.cells;
    std::size_t kept = 0;
    for (auto& cell : cells) {
      const std::size_t row = row_of[cell.first];
      if (row == kNoRow) continue;
      cells[kept].first = row;
      if (&cells[kept] != &cell) cells[kept].second = std::move(cell.second);
      ++kept;
    }
    cells.resize(kept);
    if (!cells.empty()) out.push_back(std::move(column));
  }
  return out;
}

std::size_t CellColumns::find_or_add(std::string_view name) {
  auto it = index_.find(name);
  if (it != index_.end()) return it->second;
  columns_.push_back({std::string(name), {}});
  index_.emplace(std::string(name), columns_.size() - 1);
  return columns_.size() - 1;
}

std::uint32_t PieceLabelSets::intern(LabelSet set) {
  // The map key is a copy of the set, so moving the set into sets_ afterwards leaves the map
  // intact.
  auto [it, inserted] = by_set_.try_emplace(set, static_cast<std::uint32_t>(sets_.size()));
  if (inserted) sets_.push_back(std::move(set));
  return it->second;
}

std::uint32_t PieceLabelSets::of_row(const arrow::Array* column, std::int64_t row, std::span<const std::string> label_dict,
                                     std::string_view scope) {
  const LabelSet& set = rows_.of_row(column, row, label_dict, scope);
  // While a run lasts, the index is reused without a map lookup; kDeletedVersion in last_ means no
  // row's set has been interned yet.
  if (rows_.changed() || last_ == kDeletedVersion) last_ = intern(set);
  return last_;
}

namespace {

// The members of one version's overflow object, built in their cells; members `keep` refuses are
// built aside and dropped.
class VersionSlots : public core::PropertySlots {
 public:
  VersionSlots(CellColumns& columns, std::size_t slot, const core::PropertyNameFilter& keep)
      : columns_(columns), slot_(slot), keep_(keep) {}
  core::PropertyValue& next(std::string_view name) override {
    if (keep_ && !keep_(name)) {
      aside_ = core::PropertyValue::null();
      return aside_;
    }
    return columns_.cell(slot_, name);
  }

 private:
  CellColumns& columns_;
  std::size_t slot_;
  const core::PropertyNameFilter& keep_;
  core::PropertyValue aside_;
};

// The overflow object of a row into the columns; a text the single pass leaves is read whole by
// the general reader, whose error is the scan's.
StorageResult<void> overflow_into(CellColumns& columns, std::size_t slot, std::string_view text,
                                  const core::PropertyNameFilter& keep) {
  VersionSlots slots(columns, slot, keep);
  if (core::read_property_map_single_pass_into(text, slots)) return {};
  // The single pass may have filled some cells before giving up; they are dropped so that only the
  // general reader's members remain.
  columns.discard(slot);
  auto all = core::decode_property_map_text(text, keep);
  if (!all) return std::unexpected(core::StorageError(std::move(all).error()));
  columns.start_version();
  for (auto& [name, value] : *all) columns.add(slot, name, std::move(value));
  return {};
}

}  // namespace

StorageResult<void> add_memtable_versions(const Snapshot& snapshot, ScanPiece& piece,
                                          const std::span<const core::NodeId>* only) {
  const std::span<const std::string> label_dict = snapshot.label_dict();
  std::optional<core::StorageError> failure;
  auto add = [&](const core::NodeId& id, const storage::MemEntry& entry) {
    // The callback returns nothing and so cannot end the walk; after the first failure the
    // remaining entries are passed over.
    if (failure) return;
    auto version = version_from_memtable(id, entry, label_dict);
    if (!version) {
      failure = std::move(version).error();
      return;
    }
    if (!version->view) {
      piece.slots.push_back({id, version->lsn, 0, kDeletedVersion});
      return;
    }
    const std::size_t slot = piece.slots.size();
    piece.slots.push_back(
        {id, version->lsn, version->view->schema_version, piece.label_sets.intern(std::move(version->view->labels))});
    piece.cells.start_version();
    for (auto& [name, value] : version->view->properties)
      if (!piece.keep || piece.keep(name)) piece.cells.add(slot, name, std::move(value));
  };
  if (only)
    for_each_memtable_version_of(snapshot, *only, add);
  else
    snapshot.for_each_memtable_node(add);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

StorageResult<void> add_table_rows(const arrow::RecordBatch& batch, const core::LabelDef& def, std::string_view scope,
                                   std::span<const std::string> label_dict, ScanPiece& piece,
                                   const std::span<const core::NodeId>* only) {
  std::optional<IdFilter> wanted;
  if (only) wanted.emplace(*only);
  KORVEL_TRY(check_read_deadline());
  KORVEL_ASSIGN_OR_RETURN(auto columns, NodeBatchColumns::find(batch, NodeBatchColumns::Order::SchemaVersionFirst));
  RowPropertyOptions options;
  options.admits = piece.keep;
  options.skip_overflow = piece.no_overflow;
  const RowPropertyDecoder decoder(batch, columns, def, options);
  piece.slots.reserve(piece.slots.size() + static_cast<std::size_t>(batch.num_rows()));
  piece.cells.expect_versions(piece.slots.size() + static_cast<std::size_t>(batch.num_rows()));
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
    KORVEL_ASSIGN_OR_RETURN(core::NodeId id, columns.id(row));
    if (wanted && !wanted->contains(id)) continue;
    const std::uint64_t lsn = columns.lsn_of(row);
    if (columns.is_tombstone(row)) {
      piece.slots.push_back({id, lsn, 0, kDeletedVersion});
      continue;
    }
    // The cells are written before the slot is pushed, so this index must be the one the push at
    // the end of the loop takes; nothing in between may add a slot.
    const std::size_t slot = piece.slots.size();
    piece.cells.start_version();
    if (!def.properties_.empty()) {
      // Typed columns under the overflow object: the row decoder lays one over the other.
      KORVEL_ASSIGN_OR_RETURN(core::PropertyMap properties, decoder.decode(row));
      for (auto& [name, value] : properties) piece.cells.add(slot, name, std::move(value));
    } else if (!piece.no_overflow && !columns.overflow->IsNull(row)) {
      // Without declared properties the overflow object is the only source, so its values are
      // built straight in the cells, with no PropertyMap between.
      KORVEL_TRY(overflow_into(piece.cells, slot, columns.overflow->GetView(row), piece.keep));
    }
    // Deleted and filtered rows never reach of_row, so they do not break a run of equal label
    // sets.
    piece.slots.push_back({id, lsn, columns.schema_version_of(row), piece.label_sets.of_row(columns.labels, row, label_dict, scope)});
  }
  return {};
}

}  // namespace korvel::read
