// Narrow starts: a chain of plain hops from a scan starts at its other end instead where that end,
// with the tests on it, is estimated to give far fewer rows. `MATCH (p:Person)-[:LivesIn]->(c:City)
// WHERE c.country = 'Germany'` then scans the cities of one country and walks back to their
// persons, rather than expanding every person to test the city. The estimate is the cardinality
// model's: the rows the chain's operators give, summed, walked either way.
//
// The chain gives the same rows either way, in another order. As with the lookup starts, the
// chain's own tests then meet other rows, so each must be one that cannot fail; tests above the
// chain meet the same rows and stay.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/plan/cardinality.h"
#include "korvel/plan/chain_walk.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::plan {
namespace {

// The other end must promise at least this many times fewer rows: the model's figures are rough,
// and a walk that gains little is not worth the rows it reorders.
constexpr double kNarrowerBy = 4.0;

// The rows every operator of `plan` gives, summed: the work of running it, as the model sees it.
double rows_produced(const LogicalPlan& plan, const StatisticsCatalogue& catalogue) {
  double total = 0.0;
  const PlanEstimate root = estimate_cardinality(plan, catalogue);
  std::vector<const PlanEstimate*> stack{&root};
  while (!stack.empty()) {
    const PlanEstimate& e = *stack.back();
    stack.pop_back();
    total += e.rows_;
    for (const PlanEstimate& child : e.children_) stack.push_back(&child);
  }
  return total;
}

// `top` (a hop, or a filter over one) heads a chain of hops from a scan: the chain walked back
// from its last node, where that is estimated narrower; nothing otherwise.
std::optional<LogicalPlan> started_at_other_end(LogicalPlan& top, const StatisticsCatalogue& catalogue,
                                                const std::set<std::string>& given) {
  Chain chain;
  const LogicalPlan* at = collect_chain(&top, chain);
  if (at == nullptr || !at->is<NodeScan>() || chain.hops.empty()) return std::nullopt;
  const NodeScan& scan = at->as<NodeScan>();
  if (chain.hops.back()->source_ != scan.alias_) return std::nullopt;
  const Expand& last = *chain.hops.front();
  chain.elements.insert(scan.alias_);
  std::vector<Expr> tests = std::move(chain.tests);
  add_scan_tests(scan, tests);
  if (!all_cannot_fail(tests, chain.elements, given)) return std::nullopt;
  for (std::size_t i = 1; i < last.target_labels_.size(); ++i) tests.push_back(label_test(last.target_, last.target_labels_[i]));

  NodeScan start;
  start.alias_ = last.target_;
  if (!last.target_labels_.empty()) start.label_ = last.target_labels_.front();
  start.properties_ = last.target_properties_;
  LogicalPlan walked =
      push_down_filters(filtered(walked_back(LogicalPlan(std::move(start)), chain.hops, scan), std::move(tests)));
  if (rows_produced(walked, catalogue) * kNarrowerBy >= rows_produced(top, catalogue)) return std::nullopt;
  return walked;
}

}  // namespace

LogicalPlan start_at_narrow_ends(LogicalPlan plan, const StatisticsCatalogue& catalogue,
                                 const std::set<std::string>& given_parameters) {
  // Each operator with whether it heads its chain: only a whole chain is walked back, since one
  // started in its middle leaves the hops above it as a branch, which the chain roads do not take.
  std::vector<std::pair<LogicalPlan*, bool>> stack{{&plan, true}};
  while (!stack.empty()) {
    auto [p, heads] = stack.back();
    stack.pop_back();
    const bool in_chain = p->is<Filter>() || p->is<Expand>();
    if (in_chain && heads) {
      if (auto walked = started_at_other_end(*p, catalogue, given_parameters)) {
        // The walked chain is not weighed again this round: its figures were just compared.
        *p = std::move(*walked);
        continue;
      }
    }
    for (LogicalPlan* child : entered_children(*p, SubplanPolicy::kEnter)) stack.emplace_back(child, !in_chain);
  }
  return plan;
}

}  // namespace korvel::plan
