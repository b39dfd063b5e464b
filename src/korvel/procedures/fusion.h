// Merging the ranked lists of the dense (vector) and sparse (BM25) legs of a hybrid search into
// one ranked list of fused scores.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"

namespace korvel::procedures {

// (node, score), best first; a node appears at most once in one list.
using ScoredIds = std::vector<std::pair<core::NodeId, double>>;

// Each list adds 1 / ((position + 1) + rrf_k) to the nodes it holds, dense list first.
ScoredIds fuse_rrf(const ScoredIds& dense, const ScoredIds& sparse, double rrf_k);

// Each non-empty list adds weight x its score normalised so that its first entry is 1 and its
// last 0 (every entry 1 when those two are equal); the weights are (alpha, 1 - alpha).
ScoredIds fuse_linear(const ScoredIds& dense, const ScoredIds& sparse, std::pair<double, double> weights);

// Descending by score under the IEEE total order, ties in ascending node-id order.
ScoredIds sort_fused(const std::map<core::NodeId, double>& accumulator);

}  // namespace korvel::procedures
