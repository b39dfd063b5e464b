// Hash-join side selection: every hash join builds its table from the input estimated smaller.
// Its own estimate does not depend on the order, so a settled plan comes back unchanged.
#include <memory>
#include <utility>

#include "korvel/plan/cardinality.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"
#include "korvel/plan/pass_hash_joins.h"
#include "korvel/plan/planning_stop.h"

namespace korvel::plan {

LogicalPlan choose_hash_join_sides(LogicalPlan plan, const StatisticsCatalogue& catalogue) {
  // Swapping a join's sides leaves every estimate as it was, so figures taken before the first
  // swap hold to the end.
  const SubplanRows rows(plan, catalogue);
  std::vector<LogicalPlan*> order = entered_operators(plan, SubplanPolicy::kEnter);
  std::size_t step = 0;
  for (auto it = order.rbegin(); it != order.rend() && !planning_should_stop(++step); ++it) {
    if (!(*it)->is<HashJoin>()) continue;
    HashJoin& join = (*it)->as<HashJoin>();
    const double left_rows = rows.of(*join.left_);
    const double right_rows = rows.of(*join.right_);
    if (left_rows > right_rows) {
      std::unique_ptr<LogicalPlan> left = join.left_.release();
      join.left_.reset(join.right_.release());
      join.right_.reset(std::move(left));
      join.keys_ = swap_key_pairs(std::move(join.keys_));
    }
  }
  return plan;
}

}  // namespace korvel::plan
