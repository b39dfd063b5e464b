// The live partners of one node by one edge type, as an ascending list of distinct ids without
// properties: the input of the multiway join's intersections; and the test of one partner alone,
// for a hop whose both ends are already known.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/edge_view.h"

namespace korvel::read {

class Snapshot;
struct Csr;

// The memtable merged with the cached adjacency or, when KORVEL_ADJACENCY is exactly "0" now or
// the snapshot has no adjacency cache, with the covering edge tables. Parses no record.
core::StorageResult<std::vector<core::NodeId>> sorted_partners(const Snapshot& snapshot, std::string_view edge_type,
                                                               const core::NodeId& node, EdgeDirection direction);

// `sorted_partners` for many nodes of one edge type and direction: the adjacency is looked up once,
// at the first list, and kept for the reader's life (a snapshot's adjacency does not change).
class SortedPartnerReader {
 public:
  SortedPartnerReader(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction);
  ~SortedPartnerReader();
  SortedPartnerReader(SortedPartnerReader&&) noexcept;
  core::StorageResult<std::vector<core::NodeId>> of(const core::NodeId& node);

 private:
  const Snapshot* snapshot_;
  std::string edge_type_;
  EdgeDirection direction_;
  bool adjacency_;
  std::shared_ptr<const Csr> csr_;
};

// Whether `partner` is among the live partners `sorted_partners` would list, from the same sources,
// without building the list: the memtable's edges of `node` and the one entry of the adjacency (or
// of each covering table's run).
core::StorageResult<bool> is_live_partner(const Snapshot& snapshot, std::string_view edge_type, const core::NodeId& node,
                                          const core::NodeId& partner, EdgeDirection direction);

}  // namespace korvel::read
