// The optimizer: the count shortcut once, then rounds of rewrite passes until a round leaves the
// plan unchanged or `kMaxOptimizerRounds` rounds have run. Every pass takes a plan and returns the
// rewritten plan; none can fail.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/plan/logical_plan.h"
#include "korvel/plan/statistics_catalogue.h"

namespace korvel::plan {

inline constexpr int kMaxOptimizerRounds = 8;

// KORVEL_FACTORIZE and KORVEL_GENERAL_ONLY as the caller read them. The optimizer reads no
// environment itself: the pipeline reads them once per query, on the thread that holds the
// interpreter, so every round of one query sees the same values. `general_only` leaves out every
// rewrite that only opens a specialised road:
// the count shortcut, the point lookups of the access paths, the multiway join and the pruning of
// the properties nodes are read with, so the plan is the one the general operators run.
struct OptimizerSwitches {
  bool factorize = false;
  bool general_only = false;
  // The names of the parameters the query is given: a rewrite that would evaluate a parameter on
  // other rows than the general plan does takes only one that cannot be missing.
  std::set<std::string> given_parameters{};
};

LogicalPlan optimize_plan(LogicalPlan plan, const StatisticsCatalogue& catalogue, const OptimizerSwitches& switches = {});

// The passes, in the order a round runs them.
LogicalPlan rewrite_count_shortcut(LogicalPlan plan);  // once, before the first round
LogicalPlan select_access_paths(LogicalPlan plan, const StatisticsCatalogue& catalogue);
// After the filters have moved down: scans named by an equality become lookups, also beside a
// small product side and at the end of a chain of hops, which is then walked from the lookup.
LogicalPlan start_at_lookups(LogicalPlan plan, const StatisticsCatalogue& catalogue,
                             const std::set<std::string>& given_parameters);
// Then a chain of hops from a scan starts at its other end where that end is estimated far narrower.
LogicalPlan start_at_narrow_ends(LogicalPlan plan, const StatisticsCatalogue& catalogue,
                                 const std::set<std::string>& given_parameters);
LogicalPlan normalize_plan(LogicalPlan plan);
LogicalPlan plan_hash_joins(LogicalPlan plan, const StatisticsCatalogue& catalogue);
LogicalPlan decorrelate_subqueries(LogicalPlan plan);
LogicalPlan choose_hash_join_sides(LogicalPlan plan, const StatisticsCatalogue& catalogue);
// Cyclic chains of plain Expands over a labelled NodeScan become one MultiwayJoin, which both
// executors run. Reads no statistics.
LogicalPlan rewrite_multiway_joins(LogicalPlan plan);

// Access-path helpers: an equality of a property of `alias` (key and value), of id(alias) or
// elementId(alias) (the value), and the id call test itself.
std::optional<std::pair<std::string, Expr>> find_property_equality(const Expr& predicate,
                                                                   const std::string& alias);
std::optional<Expr> find_id_equality(const Expr& predicate, const std::string& alias);
bool is_id_call(const Expr& expr, const std::string& alias);

}  // namespace korvel::plan
