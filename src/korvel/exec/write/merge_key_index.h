// The nodes of one label by the values of some of their properties, for the MERGE patterns no
// schema index covers. Without it each input row of a MERGE scans the whole label; with it a query
// scans the label once, on its first row, and keeps the index current with what it stages.
//
// It names candidates only: a node indexed under a key may have been written since, so the caller
// checks every candidate against the staged view. Keys hash the values the way MERGE compares
// them: an integer and a float as the same number, every other kind by its own value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"

namespace korvel::exec {

class MergeKeyIndex {
 public:
  explicit MergeKeyIndex(std::vector<std::string> names) : names_(std::move(names)) {}

  // The key of `values` under the index's names (ascending, as a property map holds them); none
  // when a name is missing, or its value is null, NaN, or of a kind that compares other than as a
  // scalar (lists, maps, bytes, vectors): such values are matched by a scan instead.
  std::optional<std::uint64_t> key_of(const core::PropertyMap& values) const;

  // Indexes `id` under the key of its `properties`, when they have one. Returns the bytes the
  // entry added, for the query's memory charge. `add_committed` is for the many entries of the
  // first scan, sorted once by `seal`; `add` for the few of staged writes after it.
  std::size_t add_committed(const core::NodeId& id, const core::PropertyMap& properties);
  void seal();
  std::size_t add(const core::NodeId& id, const core::PropertyMap& properties);

  // The ids indexed under `key`, ascending and without duplicates.
  std::vector<core::NodeId> candidates(std::uint64_t key) const;

  // The index covers the staged batch of `generation` up to its `covered`-th write.
  bool built = false;
  std::uint64_t generation = 0;
  std::size_t covered = 0;

  const std::vector<std::string>& names() const { return names_; }
  void clear();

 private:
  std::vector<std::string> names_;
  // The committed nodes' entries, ascending by key after `seal`.
  std::vector<std::pair<std::uint64_t, core::NodeId>> committed_;
  std::unordered_multimap<std::uint64_t, core::NodeId> staged_;
};

}  // namespace korvel::exec
