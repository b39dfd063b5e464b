// Whether planning should give up: the running query's deadline has passed or it was cancelled.
#pragma once

#include <cstddef>

#include "korvel/read/read_deadline.h"

namespace korvel::plan {

// A long planning loop looks at the deadline and the cancel flag once every 64 steps. A pass that
// stops hands on the plan as far as it got (each rewrite leaves a correct plan), and the executor's
// first check of the same deadline or flag ends the query.
inline constexpr std::size_t kPlanningCheckMask = 63;
inline bool planning_should_stop(std::size_t step) {
  return (step & kPlanningCheckMask) == 0 && read::read_deadline_reached();
}

}  // namespace korvel::plan
