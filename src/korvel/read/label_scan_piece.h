// One piece of a column-shaped label scan: the versions of the memtable or of one record batch of a
// node table, in the order met, with their properties kept as cells of per-name columns and their
// label sets interned. Pieces are decoded side by side and joined in the order the scan meets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "korvel/core/node_id.h"
#include "korvel/core/property_map_decoder.h"
#include "korvel/core/property_value.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/label_set_cache.h"
#include "korvel/read/node_view.h"

namespace korvel::read {

class Snapshot;

inline constexpr std::uint32_t kDeletedVersion = UINT32_MAX;
inline constexpr std::size_t kNoRow = SIZE_MAX;

// One version met. `labels` indexes the piece's label sets; kDeletedVersion is a tombstone.
struct ScanSlot {
  core::NodeId id;
  std::uint64_t lsn = 0;
  std::uint64_t schema_version = 0;
  std::uint32_t labels = kDeletedVersion;
};

// (row, value) cells of one property name.
using ScanCells = std::vector<std::pair<std::size_t, core::PropertyValue>>;

struct NamedCells {
  std::string name;
  ScanCells cells;
};

// The properties of a piece's versions, one column of cells per name; a cell holds its slot.
class CellColumns {
 public:
  void start_version() { position_ = 0; }

  // The cell where the value of `name` for `slot` is to be built, holding Null.
  core::PropertyValue& cell(std::size_t slot, std::string_view name);
  void add(std::size_t slot, std::string_view name, core::PropertyValue&& value) { cell(slot, name) = std::move(value); }
  // How many versions the piece holds at most: room for a column most versions carry.
  void expect_versions(std::size_t n) { expected_versions_ = n; }
  // Drops the cells of `slot`, the version added last.
  void discard(std::size_t slot);

  // The cells of the kept slots, renumbered by `row_of` (kNoRow: dropped), in slot order; columns
  // left empty are omitted, the others come in no particular order.
  std::vector<NamedCells> finish(std::span<const std::size_t> row_of) &&;

 private:
  std::size_t find_or_add(std::string_view name);

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  std::vector<NamedCells> columns_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
  std::vector<std::size_t> guesses_;
  std::size_t position_ = 0;
  std::size_t expected_versions_ = 0;
};

class PieceLabelSets {
 public:
  std::uint32_t intern(LabelSet set);
  // The set of a table row; consecutive rows with the same ids and scope share one.
  std::uint32_t of_row(const arrow::Array* column, std::int64_t row, std::span<const std::string> label_dict,
                       std::string_view scope);
  std::span<const LabelSet> sets() const { return sets_; }

 private:
  std::vector<LabelSet> sets_;
  std::map<LabelSet, std::uint32_t> by_set_;
  RowLabelSets rows_;
  std::uint32_t last_ = kDeletedVersion;  // the set of the last table row
};

struct ScanPiece {
  std::vector<ScanSlot> slots;
  CellColumns cells;
  PieceLabelSets label_sets;
  // The property names kept (all when empty); `no_overflow`: no overflow object is read at all.
  core::PropertyNameFilter keep;
  bool no_overflow = false;
};

// Every node entry of the snapshot's memtable (of the ids in `only`, ascending, when given), in
// the order the view scan meets them.
core::StorageResult<void> add_memtable_versions(const Snapshot& snapshot, ScanPiece& piece,
                                                const std::span<const core::NodeId>* only = nullptr);

// Every row of one record batch of a node table (those of the ids in `only`, ascending, when
// given), with the errors of the view scan's batch steps (the deadline included).
core::StorageResult<void> add_table_rows(const arrow::RecordBatch& batch, const core::LabelDef& def, std::string_view scope,
                                         std::span<const std::string> label_dict, ScanPiece& piece,
                                         const std::span<const core::NodeId>* only = nullptr);

}  // namespace korvel::read
