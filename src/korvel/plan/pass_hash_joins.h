// The join passes' local rules: a Filter of equalities over a CrossProduct becomes a HashJoin, and
// a HashJoin's inputs are put in the order the cost model prefers (smaller estimate on the left,
// the side the executor builds its table from).
#pragma once

#include <vector>

#include "korvel/plan/logical_plan.h"
#include "korvel/plan/statistics_catalogue.h"

namespace korvel::plan {

// `op` unchanged, or the HashJoin that replaces it when it is a Filter over a CrossProduct whose
// predicate holds an equality between an expression over each input. Its children are taken as
// they are.
LogicalPlan hash_join_from_filter(LogicalPlan op, const StatisticsCatalogue& catalogue);

// Every pair (a, b) becomes (b, a), in the same order.
std::vector<JoinKey> swap_key_pairs(std::vector<JoinKey> keys);

}  // namespace korvel::plan
