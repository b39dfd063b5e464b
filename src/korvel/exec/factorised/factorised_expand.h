// Expand and OptionalExpand in the factorised executor.
#pragma once

#include <cstdint>
#include <optional>

#include <set>
#include <string>

#include "korvel/exec/factorised/factorised_batch.h"

namespace korvel::exec {

// The paths of the row executor's Expand, in the same order and with the same errors, stored as
// one node per hop (only that hop's bindings) under the node of the row or of the previous hop.
// A named path or a shortest-path mode runs the row executor's Expand over materialised rows.
// With `output_limit`, input rows stop being expanded once that many results are held.
ExecResult<FactorizedBatch> expand_factorised(FactorizedBatch input, const plan::Expand& op,
                                              const read::Snapshot& snapshot, const Params& params,
                                              const std::set<std::string>& referenced,
                                              std::optional<std::uint64_t> output_limit = std::nullopt);

}  // namespace korvel::exec
