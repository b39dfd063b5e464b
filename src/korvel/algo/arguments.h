// Reading algorithm options from a call's evaluated map argument. Keys match exactly; keys a
// reader does not know are left alone. Each reader checks its keys in a fixed order and reports
// the first failure as an argument error.
#pragma once

#include <span>

#include "korvel/algo/algo_error.h"
#include "korvel/algo/algorithms.h"
#include "korvel/algo/projection.h"
#include "korvel/core/runtime_value.h"

namespace korvel::algo {

// `labels`, `edge_types`, then `direction` (ASCII case ignored).
Result<ProjectionOptions> parse_projection_options(const core::RuntimeMap& options);

// `arguments` are the call's evaluated arguments: none gives the defaults, else one map.
Result<PageRankParams> parse_pagerank_args(std::span<const core::RuntimeValue> arguments);

// Exactly one map with a `source` (node-id text or node); `weighted` is optional.
Result<ShortestPathParams> parse_shortest_path_args(std::span<const core::RuntimeValue> arguments);
// `max_iterations` (default 10).
Result<std::uint64_t> parse_label_propagation_args(std::span<const core::RuntimeValue> arguments);
Result<LouvainParams> parse_louvain_args(std::span<const core::RuntimeValue> arguments);

// The largest `dimension` and `iterations` FastRP accepts: beyond them the vectors, or the weight
// list, could not reasonably be allocated.
inline constexpr std::uint64_t kMaxFastRpDimension = 65536;
inline constexpr std::uint64_t kMaxFastRpIterations = 65536;
Result<FastRpParams> parse_fastrp_args(std::span<const core::RuntimeValue> arguments);

}  // namespace korvel::algo
