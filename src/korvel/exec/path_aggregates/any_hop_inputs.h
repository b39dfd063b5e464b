// What the hops of a chain read beyond their own edge types and labels: every edge type, for a hop
// without a type; every live node's id, for a hop without a target label and the nodes a ranged
// hop walks through. Kept in the client's derived cache under the snapshot's committed view, like
// the other chain inputs (chain_inputs.h): listing the types reads the whole memtable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/exec/exec_error.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

struct LiveNodes {
  std::vector<core::NodeId> ids;  // ascending
  std::uint64_t bytes() const { return ids.capacity() * sizeof(core::NodeId); }
};

ExecResult<std::shared_ptr<const LiveNodes>> live_nodes(const read::Snapshot& snapshot);

// read::edge_types: every type of the schema, the memtable and the edge tables, ascending.
std::vector<std::string> every_edge_type(const read::Snapshot& snapshot);

}  // namespace korvel::exec
