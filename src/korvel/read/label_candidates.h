// Which nodes a scan of one label has to look at. Every node a label scan returns carries the label
// in its newest version, so the ids whose versions carry it anywhere (a memtable entry, a row of a
// node table) bound the answer; the scan then reads every version of those ids alone, and the
// nodes of other labels cost it nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/snapshot.h"

namespace korvel::read {

// The ids, ascending and each once, whose memtable entries or table rows carry `label` (or may:
// the memtable's index keeps ids whose entry lost the label since). A table's rows come from its
// label-index side-car; a table without one, or a scoped one, has its rows' labels read.
core::StorageResult<std::vector<core::NodeId>> label_candidate_ids(const Snapshot& snapshot, std::string_view label);

// The ids among `ids` (ascending) within a table's key range.
inline std::span<const core::NodeId> covered_ids(std::span<const core::NodeId> ids, const core::SstDescriptor& table) {
  auto first = std::lower_bound(ids.begin(), ids.end(), table.min_key_,
                                [](const core::NodeId& id, const core::SstKey& k) { return id.bytes() < k; });
  auto last = std::upper_bound(first, ids.end(), table.max_key_,
                               [](const core::SstKey& k, const core::NodeId& id) { return k < id.bytes(); });
  return std::span<const core::NodeId>(first, last);
}

// The newest memtable version's LSN of some ids, to spare the reads of table rows those versions
// replace: a table whose rows are all older than an id's memtable version cannot answer for it.
class MemtableLsns {
 public:
  void add(const core::NodeId& id, std::uint64_t lsn) {
    lsns_.emplace_back(id, lsn);
    sorted_ = false;
  }

  // The ids among `ids` (ascending) the rows of a table no newer than `table_max_lsn` may still
  // answer for: those without a newer memtable version. `ids` itself when that is all of them.
  std::span<const core::NodeId> table_may_answer(std::span<const core::NodeId> ids, std::uint64_t table_max_lsn,
                                                 std::vector<core::NodeId>& scratch) {
    sort();
    if (lsns_.empty() || newest_ <= table_max_lsn) return ids;
    scratch.clear();
    auto at = lsns_.begin();
    for (const core::NodeId& id : ids) {
      while (at != lsns_.end() && at->first < id) ++at;
      if (at == lsns_.end() || at->first != id || at->second <= table_max_lsn) scratch.push_back(id);
    }
    if (scratch.size() == ids.size()) return ids;
    return scratch;
  }

 private:
  // By id, the newest of each id alone.
  void sort() {
    if (sorted_) return;
    std::ranges::sort(lsns_, [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    lsns_.erase(std::unique(lsns_.begin(), lsns_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                lsns_.end());
    newest_ = 0;
    for (const auto& entry : lsns_) newest_ = std::max(newest_, entry.second);
    sorted_ = true;
  }

  std::vector<std::pair<core::NodeId, std::uint64_t>> lsns_;
  std::uint64_t newest_ = 0;
  bool sorted_ = true;
};

// Whether ids met one after the other are among `ids` (ascending). Ids met in ascending order, as
// a table's rows are, move a cursor forward; an id that goes back is searched for.
class IdFilter {
 public:
  explicit IdFilter(std::span<const core::NodeId> ids) : ids_(ids) {}
  bool contains(const core::NodeId& id) {
    // The first id, and any id not past the last one met, is searched for; the next ones of an
    // ascending run are walked to.
    if (!started_ || (at_ > 0 && id <= ids_[at_ - 1])) {
      started_ = true;
      at_ = static_cast<std::size_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin());
    }
    while (at_ < ids_.size() && ids_[at_] < id) ++at_;
    return at_ < ids_.size() && ids_[at_] == id;
  }

 private:
  std::span<const core::NodeId> ids_;
  std::size_t at_ = 0;
  bool started_ = false;
};

// fn(id, entry) for every memtable entry of a node among `ids` (ascending): the committed ones in
// id order, then the staged ones in id order, as the walk of every node meets them. Few ids are
// looked up one by one, many are met by walking the memtable beside them.
template <class Fn>
void for_each_memtable_version_of(const Snapshot& snapshot, std::span<const core::NodeId> ids, Fn&& fn) {
  if (ids.empty() || snapshot.memtable_empty()) return;
  if (ids.size() * 16 < snapshot.memtable_entry_count()) {
    std::vector<const storage::MemEntry*> staged(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto [committed, staged_entry] = snapshot.memtable_node_entries(ids[i]);
      if (committed) fn(ids[i], *committed);
      staged[i] = staged_entry;
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (staged[i]) fn(ids[i], *staged[i]);
    return;
  }
  for (const bool staged : {false, true}) {
    IdFilter wanted(ids);
    snapshot.for_each_memtable_node_of(staged, [&](const core::NodeId& id, const storage::MemEntry& entry) {
      if (wanted.contains(id)) fn(id, entry);
    });
  }
}

}  // namespace korvel::read
