// What each level of a multiway join reads, worked out once from the plan: the checks that make a
// bad plan an error before anything runs, rather than an out-of-range access while it runs.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/exec/exec_error.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/edge_view.h"

namespace korvel::exec {

// A relationship that ties a level's variable to an already bound one: the candidates are the
// partners of the bound anchor over the relationship's types, in `direction` seen from the anchor.
struct LevelConstraint {
  std::size_t edge = 0;    // index in the plan's edges
  std::size_t anchor = 0;  // index in vars
  read::EdgeDirection direction = read::EdgeDirection::Out;
};

struct LevelPlan {
  std::size_t var = 0;                       // index in vars
  std::vector<LevelConstraint> constraints;  // in edges order; empty only at level 0
  std::vector<std::size_t> self_loops;       // edges from the variable to itself
};

// One entry per variable, in binding order; or the error that makes the plan unrunnable.
ExecResult<std::vector<LevelPlan>> plan_levels(const plan::MultiwayJoin& join);

}  // namespace korvel::exec
