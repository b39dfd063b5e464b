// The first lookups of a node's edges in edge tables whose adjacency is not built yet (after an open
// or a flush): a table whose opened reader is cached is asked through it; any other is read through
// ranged gets of just what the node needs, and read whole only when those cannot answer.
#pragma once

#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/edge_run.h"
#include "korvel/read/edge_view.h"

namespace korvel::read {

class Snapshot;

// What edge_lookup_via_sst returns for the same arguments (with `with_properties`; without, the
// edges from tables carry no properties), reading from each table only the node's run and, with
// properties, the node's rows of its property streams. Fills no cache but the tables' cursors in the
// snapshot's adjacency cache (opened footer, edge indexes, streams decoded so far; edge_table_cursor.h).
core::StorageResult<std::vector<EdgeView>> edge_lookup_first(const Snapshot& snapshot, std::string_view edge_type,
                                                             const core::NodeId& node, EdgeDirection direction,
                                                             bool with_properties);
// The same answer, with the one table run that alone makes it still undecoded (edge_run.h).
core::StorageResult<EdgeAnswer> edge_lookup_first_answer(const Snapshot& snapshot, std::string_view edge_type,
                                                         const core::NodeId& node, EdgeDirection direction,
                                                         bool with_properties);

}  // namespace korvel::read
