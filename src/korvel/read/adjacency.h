// The edges of one edge type and direction in the tables of one manifest version, gathered into a
// compressed sparse row structure: the ascending near-end ids and, for each, its ascending
// partners with the LSN, tombstone flag and stored row of the newest record of that pair. The
// memtable never enters it; reads merge it in at each lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/edge_view.h"

namespace korvel::read {

class Snapshot;

struct Csr {
  std::string edge_type;
  std::vector<core::NodeId> keys;         // strictly ascending
  std::vector<std::uint64_t> offsets;     // keys.size() + 1 entries; key i owns [offsets[i], offsets[i+1])
  std::vector<core::NodeId> partners;     // strictly ascending within a key
  std::vector<std::uint64_t> lsns;
  std::vector<std::uint8_t> tombstones;   // 1 when the newest record of the pair is a tombstone
  // Where each entry's newest record is stored, so its properties can be decoded on demand: a row
  // numbered across the tables in group order (table t's rows start at table_rows_begin[t]).
  // Empty when entry i is stored at row i (one table taken as it stands).
  std::vector<std::uint64_t> rows;
  std::vector<std::string> table_paths;       // object path text of each table, group order
  std::vector<std::uint64_t> table_rows_begin;
  std::uint64_t manifest_version = 0;
  EdgeDirection direction = EdgeDirection::Out;

  struct Entries {
    std::span<const core::NodeId> partners;
    std::span<const std::uint64_t> lsns;
    std::span<const std::uint8_t> tombstones;
    std::uint64_t first_entry = 0;  // entry number of the first
  };
  // The entries of `key`, or none when it is not a key.
  std::optional<Entries> partners_of(const core::NodeId& key) const;

  // The stored row of entry `entry`.
  std::uint64_t row_of(std::uint64_t entry) const { return rows.empty() ? entry : rows[entry]; }

  // The table (index into table_paths) and its own row of a numbered row.
  std::pair<std::size_t, std::uint64_t> origin(std::uint64_t row) const;

  // Bytes charged against the adjacency budget: a fixed 64, the name, and every array's capacity
  // times its element size.
  std::uint64_t weight() const;
};

// Builds the Csr of the snapshot's tables of `edge_type` in `direction`: every table of the group,
// opened through the edge-reader cache (no deadline check). Of two records of one pair the
// greater LSN wins; on equal LSNs the table earlier in group order.
core::StorageResult<Csr> build_adjacency(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction);

}  // namespace korvel::read
