// Narrow starts: a chain of plain hops from a scan starts at its other end instead where that end,
// with the tests on it, is estimated to give far fewer rows. `MATCH (p:Person)-[:LivesIn]->(c:City)
// WHERE c.country = 'Germany'` then scans the cities of one country and walks back to their
// persons, rather than expanding every person to test the city. The estimate is the cardinality
// model's: the rows the chain's operators give, summed, walked either way; the other end must test
// a property against a literal, whose selectivity the statistics give.
//
// The chain gives the same rows either way, in another order, so it is walked back only where
// that order cannot reach the answer: below an aggregate of counts only (collect lists its rows in
// order, a float sum rounds by it, min and max keep one of two equal values by it), or on the inner
// side of a semi join, through operators that keep rows as they are. As with the lookup starts,
// the chain's own tests then meet other rows, so each must be one that cannot fail; tests above the
// chain meet the same rows and stay.
//
// Right under an ORDER BY (a TopN) whose keys cannot fail, a chain of directed hops of one type
// each is walked back too, and the TopN orders its ties as the chain from the scan gives them: the
// scan meets its nodes ascending by id and each hop a node's partners ascending by id, so the rows
// come ascending by the ids of the chain's nodes from the scan up, which the TopN gets as its last
// keys (`n._id`: ids print at one width, so their texts order as the ids do).
//
// A hash join of a chain to another pattern on properties of the chain's last node alone may start
// the chain there too, joining first, where the other side makes that end narrow.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/plan/cardinality.h"
#include "korvel/plan/chain_walk.h"
#include "korvel/plan/expr_text.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"
#include "korvel/plan/pass_filter_pushdown.h"
#include "korvel/plan/pass_hash_joins.h"

namespace korvel::plan {
namespace {

// The other end must promise at least this many times fewer rows: the model's figures are rough,
// and a walk that gains little is not worth the rows it reorders.
constexpr double kNarrowerBy = 4.0;
// A join met first gains more than its rows show: the rows it drops are never expanded, and the
// scan the chain started from (of every node of its label, whatever its tests keep) is not read.
constexpr double kJoinedFirstBy = 2.0;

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

// Whether the scan a walked chain starts from tests a property against a value the statistics can
// weigh (a literal): the start's narrowness is then the statistics' figure, not a default guess.
bool tested_by_value(const LogicalPlan& walked) {
  const LogicalPlan* at = &walked;
  while (true) {
    if (at->is<NodeScan>()) return !at->as<NodeScan>().predicates_.empty();
    if (at->is<Filter>()) {
      at = at->as<Filter>().input_.get();
    } else if (at->is<Expand>()) {
      at = at->as<Expand>().input_.get();
    } else {
      return false;
    }
  }
}

// `top` (a hop, or a filter over one) heads a chain of hops from a scan: the chain walked back
// from its last node, where that is estimated narrower; nothing otherwise.
std::optional<LogicalPlan> started_at_other_end(LogicalPlan& top, const StatisticsCatalogue& catalogue,
                                                const std::set<std::string>& given) {
  Chain chain;
  const NodeScan* scan = chain_from_scan(&top, chain);
  if (scan == nullptr) return std::nullopt;
  const Expand& last = *chain.hops.front();
  std::vector<Expr> tests = std::move(chain.tests);
  add_scan_tests(*scan, tests);
  if (!all_cannot_fail(tests, chain.elements, given)) return std::nullopt;
  add_other_label_tests(last, tests);

  NodeScan start;
  start.alias_ = last.target_;
  if (!last.target_labels_.empty()) start.label_ = last.target_labels_.front();
  start.properties_ = last.target_properties_;
  LogicalPlan walked =
      push_down_filters(filtered(walked_back(LogicalPlan(std::move(start)), chain.hops, *scan), std::move(tests)));
  if (!tested_by_value(walked)) return std::nullopt;
  if (rows_produced(walked, catalogue) * kNarrowerBy >= rows_produced(top, catalogue)) return std::nullopt;
  return walked;
}

// `join` joins a chain of hops from a scan (one side) on properties of the chain's last node only:
// the chain started at that node instead, joined there, then walked back to the scan, where that is
// estimated far less work. `MATCH (p:Person)-[:LivesIn]->(c:City), (s:State) WHERE c.state =
// s.state AND s.country = 'Canada'` then joins the cities to the few states first and walks back
// to the persons of the cities that matched, rather than expanding every person to its city.
// The rows are the same, in another order; as for a chain walked back, its tests and the join's
// keys then meet other rows, so each must be one that cannot fail.
std::optional<LogicalPlan> joined_at_chain_end(const LogicalPlan& joined, const StatisticsCatalogue& catalogue,
                                               const std::set<std::string>& given) {
  const HashJoin& join = joined.as<HashJoin>();
  if (join.residual_) return std::nullopt;
  for (const bool chain_left : {false, true}) {
    LogicalPlan& side = chain_left ? *join.left_.get() : *join.right_.get();
    if (!side.is<Filter>() && !side.is<Expand>()) continue;
    Chain chain;
    const NodeScan* scan = chain_from_scan(&side, chain);
    if (scan == nullptr) continue;
    const Expand& last = *chain.hops.front();
    const std::set<std::string> end{last.target_};
    std::set<std::string> read;
    bool keys_sound = true;
    for (const JoinKey& key : join.keys_) {
      const Expr& on_chain = chain_left ? key.first : key.second;
      expr_variables(on_chain, read);
      keys_sound = keys_sound && cannot_fail(on_chain, end, given);
    }
    if (!keys_sound || read != end) continue;
    std::vector<Expr> tests = std::move(chain.tests);
    add_scan_tests(*scan, tests);
    if (!all_cannot_fail(tests, chain.elements, given)) continue;
    add_other_label_tests(last, tests);

    NodeScan start;
    start.alias_ = last.target_;
    if (!last.target_labels_.empty()) start.label_ = last.target_labels_.front();
    start.properties_ = last.target_properties_;
    HashJoin at_end;
    at_end.keys_ = chain_left ? swap_key_pairs(join.keys_) : join.keys_;
    at_end.left_ = clone_plan(chain_left ? *join.right_ : *join.left_);
    at_end.right_ = LogicalPlan(std::move(start));
    LogicalPlan walked = push_down_filters(
        filtered(walked_back(LogicalPlan(std::move(at_end)), chain.hops, *scan), std::move(tests)));
    if (rows_produced(walked, catalogue) * kJoinedFirstBy >= rows_produced(joined, catalogue)) continue;
    return walked;
  }
  return std::nullopt;
}

// The keys that order a chain's rows as the chain from its scan gives them, where its hops each
// meet a node's partners ascending by id (directed, of one type, one step); none otherwise.
std::optional<std::vector<SortKey>> order_of_chain(LogicalPlan& top) {
  Chain chain;
  const NodeScan* scan = chain_from_scan(&top, chain);
  if (scan == nullptr) return std::nullopt;
  std::vector<SortKey> keys{SortKey{property_access_expr(scan->alias_, "_id"), false}};
  // Top down: the last hop's target is the last key.
  for (auto hop = chain.hops.rbegin(); hop != chain.hops.rend(); ++hop) {
    const Expand& e = **hop;
    if (e.var_length_ || e.direction_ == cypher::Direction::kBoth || !e.edge_types_ || e.edge_types_->size() != 1)
      return std::nullopt;
    keys.push_back(SortKey{property_access_expr(e.target_, "_id"), false});
  }
  return keys;
}

// Whether `e` cannot fail with the variables it reads bound to nodes or relationships.
bool sound(const Expr& e, const std::set<std::string>& given) {
  std::set<std::string> names;
  expr_variables(e, names);
  return cannot_fail(e, names, given);
}

// A TopN whose keys cannot fail: its order, ties broken by the input's order, is the same for a
// walked chain once the keys that order the chain's rows follow its own.
bool orders_soundly(const TopN& top, const std::set<std::string>& given) {
  return !top.sort_keys_.empty() &&
         std::ranges::all_of(top.sort_keys_, [&](const SortKey& key) { return sound(key.expr_, given); });
}

// Operators whose rows are their inputs' rows, combined or tested, as many and in an order that
// only the inputs' order decides: where their own order cannot reach the answer, neither can their
// inputs'.
bool keeps_rows(const LogicalPlan& p) {
  if (p.is<Project>()) return !p.as<Project>().distinct_;
  return p.is<Filter>() || p.is<Expand>() || p.is<CrossProduct>() || p.is<HashJoin>() || p.is<HashSemiJoin>() ||
         p.is<SemiApply>() || p.is<Unwind>();
}

// An aggregate that answers alike for its input rows in any order: counts only, of keys and
// arguments that cannot fail (a failing one would fail at the first row that fails, and another
// order may meet another failure first).
bool counts_only(const LogicalPlan& p, const std::set<std::string>& given) {
  if (!p.is<Aggregate>()) return false;
  const Aggregate& a = p.as<Aggregate>();
  for (const GroupKey& key : a.group_keys_) {
    if (!sound(key.expr_, given)) return false;
  }
  for (const AggregateItem& item : a.aggregates_) {
    const auto* count = std::get_if<AggregateCall::Count>(&item.call_.call_);
    if (count == nullptr || (count->argument_ && !sound(*count->argument_, given))) return false;
  }
  return true;
}

}  // namespace

LogicalPlan start_at_narrow_ends(LogicalPlan plan, const StatisticsCatalogue& catalogue,
                                 const std::set<std::string>& given_parameters) {
  // Each operator with whether its rows' order cannot reach the answer, and whether it heads its
  // chain: only a whole chain is walked back, since one started in its middle leaves the hops above
  // it as a branch, which the chain roads do not take.
  struct At {
    LogicalPlan* plan;
    bool order_free;
    bool heads;
  };
  std::vector<At> stack{{&plan, false, true}};
  while (!stack.empty()) {
    const At at = stack.back();
    stack.pop_back();
    LogicalPlan* p = at.plan;
    const bool in_chain = p->is<Filter>() || p->is<Expand>();
    if (auto* top = std::get_if<TopN>(&p->node_); top && orders_soundly(*top, given_parameters)) {
      LogicalPlan& input = *top->input_;
      if (input.is<Filter>() || input.is<Expand>()) {
        if (auto order = order_of_chain(input)) {
          if (auto walked = started_at_other_end(input, catalogue, given_parameters)) {
            input = std::move(*walked);
            // A node's id already among the keys, either way, orders its ties already.
            auto ordered_by = [&](const SortKey& key) {
              const std::string text = expr_to_cypher(key.expr_);
              return std::ranges::any_of(top->sort_keys_,
                                         [&](const SortKey& k) { return expr_to_cypher(k.expr_) == text; });
            };
            for (SortKey& key : *order)
              if (!ordered_by(key)) top->sort_keys_.push_back(std::move(key));
            continue;
          }
        }
      }
    }
    if (p->is<HashJoin>() && at.order_free) {
      if (auto walked = joined_at_chain_end(*p, catalogue, given_parameters)) {
        *p = std::move(*walked);
        continue;
      }
    }
    if (in_chain && at.heads && at.order_free) {
      if (auto walked = started_at_other_end(*p, catalogue, given_parameters)) {
        // The walked chain is not weighed again this round: its figures were just compared.
        *p = std::move(*walked);
        continue;
      }
    }
    const LogicalPlan* membership_only = nullptr;  // a side only tested for a match
    if (p->is<HashSemiJoin>()) membership_only = p->as<HashSemiJoin>().right_.get();
    if (p->is<SemiApply>()) membership_only = p->as<SemiApply>().subplan_.get();
    const bool passes_order = keeps_rows(*p) ? at.order_free : counts_only(*p, given_parameters);
    for (LogicalPlan* child : entered_children(*p, SubplanPolicy::kEnter)) {
      stack.push_back({child, child == membership_only || passes_order, !in_chain});
    }
  }
  return plan;
}

}  // namespace korvel::plan
