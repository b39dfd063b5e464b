// Okapi BM25 over the nodes of one label, with every statistic (document count, document
// frequencies, average length) counted over the documents read by the call: no index is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/exec/exec_error.h"
#include "korvel/procedures/fusion.h"
#include "korvel/read/snapshot.h"

namespace korvel::procedures {

// One ranked document and where its node is read from: its memtable version (kept here), or row
// `row` of the node table at `table_position` of the manifest's table list.
struct Bm25Hit {
  core::NodeId id;
  double score = 0.0;
  std::optional<read::NodeView> memtable_node;
  std::uint64_t table_position = 0;
  std::uint64_t row = 0;
};

// A document is a node with at least one of `text_properties` as a string: those strings in
// ascending name order joined by one space. The hits are best first, equal scores in ascending
// node-id order, only positive scores, at most `k` when given.
exec::ExecResult<std::vector<Bm25Hit>> bm25_leg_rank(const read::Snapshot& snapshot, const std::string& label,
                                                     std::vector<std::string> text_properties, std::string_view query,
                                                     std::optional<std::uint64_t> k);

// The same ranking as (node id, score) pairs.
exec::ExecResult<ScoredIds> bm25_leg_search(const read::Snapshot& snapshot, const std::string& label,
                                            std::vector<std::string> text_properties, std::string_view query,
                                            std::optional<std::uint64_t> k);

// The nodes of `hits`, in order, as a lookup of each id in the snapshot gives them: the memtable
// versions as kept, the others read by their table rows (each table visited once).
exec::ExecResult<std::vector<read::NodeView>> bm25_hit_nodes(const read::Snapshot& snapshot,
                                                             std::vector<Bm25Hit>& hits);

}  // namespace korvel::procedures
