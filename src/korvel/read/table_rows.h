// What a label scan decides per node, kept apart from the properties it decodes: the version of
// each row of a node table (id, LSN, whether it is live and carries the label), the versions of
// the memtable, and the newest live version per id across both. A cache of something derived
// from a table (a vector matrix, a term index) keeps the table's row versions beside it and lays
// the memtable over it at each call, so the answer is the one a scan of the snapshot would give.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/node_view.h"
#include "korvel/read/row_group_reads.h"

namespace korvel::read {

class Snapshot;

struct TableRowVersions {
  std::vector<core::NodeId> ids;  // the table's rows in their order, ascending by id
  std::vector<std::uint64_t> lsns;
  std::vector<std::uint8_t> live;  // 1: not a tombstone and carries the label
  std::uint64_t bytes() const { return ids.capacity() * 16 + lsns.capacity() * 8 + live.capacity(); }
};

struct MemtableVersions {
  std::vector<core::NodeId> ids;  // in the order a scan meets them: committed entries, then staged ones
  std::vector<std::uint64_t> lsns;
  std::vector<std::optional<NodeView>> views;  // only for live versions carrying the label
  bool empty() const { return ids.empty(); }
};

// One newest live version: from the memtable (`table` is kMemtable, `row` indexes the memtable
// versions) or from table `table` of the list given to `newest_live_rows`.
struct NewestRow {
  static constexpr std::uint32_t kMemtable = UINT32_MAX;
  core::NodeId id;
  std::uint32_t table;
  std::uint32_t row;
};

// The node versions of the snapshot's memtable, as the label scan reads them.
core::StorageResult<MemtableVersions> memtable_versions(const Snapshot& snapshot, std::string_view label);

// Reads the node table at `position` of the manifest's table list with only `properties` decoded
// (all of them when absent), as TableRowGroupsRead::walk reads it. Calls `row_fn(row, labels,
// properties)` for each live row carrying `label`, in table order, on the calling thread; the row
// versions of every row are returned.
core::StorageResult<TableRowVersions> read_table_rows(
    const Snapshot& snapshot, std::uint64_t position, std::string_view label,
    const std::optional<std::vector<std::string>>& properties,
    const std::function<void(std::size_t row, const LabelSet& labels, core::PropertyMap& properties)>& row_fn);

// The same read one row group at a time, for what is built from a whole table: the groups come from
// the decoded row-group cache or are decoded for the read and kept nowhere, and may be read side
// by side on several threads.
class TableRowGroupsRead {
 public:
  using RowFn = std::function<void(std::size_t row, const LabelSet& labels, core::PropertyMap& properties)>;

  static core::StorageResult<TableRowGroupsRead> open(const Snapshot& snapshot, std::uint64_t position,
                                                      std::string_view label,
                                                      std::optional<std::vector<std::string>> properties);
  // Some rows of one group of a step, parsed by one task.
  struct RowRange {
    std::size_t first = 0, last = 0;  // rows of the group
    const Batches* batches = nullptr;  // the group's
  };
  struct Walk {
    // Calling thread, before each step's ranges are parsed: how many there are.
    std::function<void(std::size_t ranges)> start;
    // Compute pool, each range of the step once (`range` numbers them in table order).
    std::function<void(std::size_t range, const RowRange& rows)> parse;
    // Calling thread, once the step's ranges are parsed: takes what they gave, in table order.
    std::function<core::StorageResult<void>()> finish;
  };
  // Walks the whole table a step at a time: a few groups decoded side by side (as many as the pool
  // has threads, within a bound on their decoded size, so that a build needs little beyond what it
  // keeps), then their rows parsed in ranges on every core. The first failing group in table
  // order gives the error; the read deadline is checked before each step.
  core::StorageResult<void> walk(const Walk& walk) const;
  // Rows [first, last) of a range: `row_fn(row, labels, properties)` for each live row carrying the
  // label, in order, `row` counted from `first`; answers the versions of those rows.
  core::StorageResult<TableRowVersions> read_rows(const RowRange& rows, const RowFn& row_fn) const;

 private:
  TableRowGroupsRead(const Snapshot& snapshot, std::string label) : snapshot_(&snapshot), label_(std::move(label)) {}
  const Snapshot* snapshot_;
  std::string label_;
  std::optional<std::vector<std::string>> properties_;
  PassingTableRead read_;
  core::LabelDef def_;
};

// A rough count of the bytes a property map holds, for cache budgets.
std::uint64_t approximate_bytes(const core::PropertyMap& properties);

// True when each table's ids all come after those of the tables before it. With no memtable
// versions over them (the usual shape after loads in key order), the live rows of such tables are
// the newest live rows, in table order.
bool tables_follow_one_another(std::span<const TableRowVersions* const> tables);

// The newest version per id over the memtable (met first) and the tables in the order given,
// a version replacing another only with a strictly greater LSN; kept when live; ascending by id.
std::vector<NewestRow> newest_live_rows(const MemtableVersions& memtable,
                                        std::span<const TableRowVersions* const> tables);

// The text that keys derived structures of the table at `position` for this snapshot's store.
std::string derived_table_key(const Snapshot& snapshot, std::uint64_t position);

// The text that keys structures derived from the whole committed view of this snapshot (tables and
// memtable): the store, the namespace, the manifest version and its writer. Each commit and each
// flush makes a new version, so a key never names two different views. None when the snapshot
// sees staged entries or has no cache set: such structures are then built for the call only.
std::optional<std::string> derived_snapshot_key(const Snapshot& snapshot);

}  // namespace korvel::read
