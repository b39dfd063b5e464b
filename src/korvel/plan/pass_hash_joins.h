// The join passes' local rules: a Filter of equalities over a CrossProduct becomes a HashJoin, and
// a HashJoin's inputs are put in the order the cost model prefers (smaller estimate on the left,
// the side the executor builds its table from).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "korvel/plan/cardinality.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/plan/statistics_catalogue.h"

namespace korvel::plan {

// `op`, a Filter over a CrossProduct whose inputs bind `left_names` and `right_names`, unchanged,
// or the HashJoin that replaces it when its predicate holds an equality between an expression over
// each input. Its children are taken as they are; `rows` tells which input is smaller.
LogicalPlan hash_join_from_filter(LogicalPlan op, const SubplanRows& rows, const std::set<std::string>& left_names,
                                  const std::set<std::string>& right_names);

// Every pair (a, b) becomes (b, a), in the same order.
std::vector<JoinKey> swap_key_pairs(std::vector<JoinKey> keys);

}  // namespace korvel::plan
