// The snapshot's lookups by property value as the executors call them (the NodeByPropertyValue
// operators and MERGE): the same answers, failures as executor errors. A read deadline that passes
// inside such a lookup stays a storage error ("storage: read query exceeded its deadline") rather
// than the query's timeout.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/exec_error.h"
#include "korvel/read/node_view.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

ExecResult<std::vector<read::NodeView>> lookup_nodes_by_property(const read::Snapshot& snapshot, std::string_view label,
                                                                 std::string_view property,
                                                                 const core::RuntimeValue& value);

ExecResult<std::optional<read::NodeView>> lookup_node_by_property(const read::Snapshot& snapshot,
                                                                  std::string_view label, std::string_view property,
                                                                  const core::RuntimeValue& value);

}  // namespace korvel::exec
