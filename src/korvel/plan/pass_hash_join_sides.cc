// Hash-join side selection: every hash join builds its table from the input estimated smaller.
// Its own estimate does not depend on the order, so a settled plan comes back unchanged.
#include <memory>
#include <utility>

#include "korvel/plan/cardinality.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"
#include "korvel/plan/pass_hash_joins.h"

namespace korvel::plan {

LogicalPlan choose_hash_join_sides(LogicalPlan plan, const StatisticsCatalogue& catalogue) {
  std::vector<LogicalPlan*> order = entered_operators(plan, SubplanPolicy::kEnter);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (!(*it)->is<HashJoin>()) continue;
    HashJoin& join = (*it)->as<HashJoin>();
    const double left_rows = estimate_cardinality(*join.left_, catalogue).rows_;
    const double right_rows = estimate_cardinality(*join.right_, catalogue).rows_;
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
