/*
 * Each round rewrites a clone of the current plan, so that the result can be compared with what
 * went in, and an equal result ends the loop. Within a round, access paths and filter push-down
 * come before normalization, the join passes and decorrelation work on the normalized plan, and
 * property pruning comes last. Between passes a planning stop ends the work early with the plan as
 * it then stands.
 */
#include "korvel/plan/optimize.h"

#include <string>
#include <utility>

#include "korvel/plan/pass_filter_pushdown.h"
#include "korvel/plan/pass_property_pruning.h"
#include "korvel/plan/planning_stop.h"

namespace korvel::plan {
namespace {

LogicalPlan run_round(LogicalPlan work, const StatisticsCatalogue& catalogue, const OptimizerSwitches& switches) {
  if (!switches.general_only) work = select_access_paths(std::move(work), catalogue);
  work = push_down_filters(std::move(work));
  if (!switches.general_only) {
    work = start_at_lookups(std::move(work), catalogue, switches.given_parameters);
    work = start_at_narrow_ends(std::move(work), catalogue, switches.given_parameters);
  }
  work = normalize_plan(std::move(work));
  if (planning_should_stop(0)) return work;
  work = plan_hash_joins(std::move(work), catalogue);
  work = decorrelate_subqueries(std::move(work));
  if (planning_should_stop(0)) return work;
  work = choose_hash_join_sides(std::move(work), catalogue);
  if (switches.general_only) return work;
  work = rewrite_multiway_joins(std::move(work));
  // Collected after the last pass that reshapes operators; both prunings then work from this one
  // set of needs.
  const PropertyNeeds needs = collect_property_needs(work);
  work = prune_scan_properties(std::move(work), needs);
  return prune_read_properties(std::move(work), needs);
}

}  // namespace

LogicalPlan optimize_plan(LogicalPlan plan, const StatisticsCatalogue& catalogue, const OptimizerSwitches& switches) {
  if (planning_should_stop(0)) return plan;
  LogicalPlan current = switches.general_only ? std::move(plan) : rewrite_count_shortcut(std::move(plan));
  for (int round = 0;;) {
    if (planning_should_stop(0)) return current;
    LogicalPlan work = run_round(clone_plan(current), catalogue, switches);
    if (plans_equal(work, current)) return work;
    current = std::move(work);
    // With the limit at 8, an eighth round that still changed the plan is returned without a ninth
    // to compare it with.
    if (++round == kMaxOptimizerRounds) return current;
  }
}

}  // namespace korvel::plan
