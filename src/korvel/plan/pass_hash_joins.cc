// Hash-join introduction: a cross product filtered by an equality between its two sides is a join
// the executor can answer with one hash table instead of comparing every pair of rows.
#include "korvel/plan/pass_hash_joins.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvel/plan/cardinality.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"
#include "korvel/plan/pass_filter_pushdown.h"
#include "korvel/plan/planning_stop.h"

namespace korvel::plan {
namespace {

bool within(const std::set<std::string>& names, const std::set<std::string>& bound) {
  return !names.empty() && std::includes(bound.begin(), bound.end(), names.begin(), names.end());
}

}  // namespace

std::vector<JoinKey> swap_key_pairs(std::vector<JoinKey> keys) {
  for (JoinKey& key : keys) std::swap(key.first, key.second);
  return keys;
}

LogicalPlan hash_join_from_filter(LogicalPlan op, const SubplanRows& rows, const std::set<std::string>& left_names,
                                  const std::set<std::string>& right_names) {
  Filter& filter = op.as<Filter>();
  CrossProduct& cross = filter.input_->as<CrossProduct>();

  std::vector<Expr> conjuncts;
  split_conjuncts(filter.predicate_, conjuncts);
  std::vector<JoinKey> keys;
  std::vector<Expr> residual;
  for (Expr& conjunct : conjuncts) {
    const auto* eq = conjunct.is<Expr::Binary>() ? &conjunct.as<Expr::Binary>() : nullptr;
    if (eq == nullptr || eq->op != cypher::BinaryOp::kEq) {
      residual.push_back(std::move(conjunct));
      continue;
    }
    std::set<std::string> a;
    std::set<std::string> b;
    expr_variables(*eq->left, a);
    expr_variables(*eq->right, b);
    if (within(a, left_names) && within(b, right_names)) {
      keys.emplace_back(*eq->left, *eq->right);
    } else if (within(a, right_names) && within(b, left_names)) {
      keys.emplace_back(*eq->right, *eq->left);
    } else {
      residual.push_back(std::move(conjunct));
    }
  }
  if (keys.empty()) return op;

  // The smaller input goes left, where the executor builds its table; ties keep the written order.
  const double left_rows = rows.of(*cross.left_);
  const double right_rows = rows.of(*cross.right_);
  HashJoin join;
  join.residual_ = conjoin(std::move(residual));
  if (right_rows >= left_rows) {
    join.keys_ = std::move(keys);
    join.left_.reset(cross.left_.release());
    join.right_.reset(cross.right_.release());
  } else {
    join.keys_ = swap_key_pairs(std::move(keys));
    join.left_.reset(cross.right_.release());
    join.right_.reset(cross.left_.release());
  }
  return LogicalPlan(std::move(join));
}

LogicalPlan plan_hash_joins(LogicalPlan plan, const StatisticsCatalogue& catalogue) {
  // Subplans of the Apply family are left alone: they run once per outer row over an Argument.
  const SubplanRows rows(plan, catalogue);
  // The names bound by each product settled so far, kept until the product above it asks for
  // them: a chain of products hands its names up instead of collecting them again at every level.
  // Nothing below a settled product changes afterwards, so what is kept stays true.
  std::unordered_map<const LogicalPlan*, std::set<std::string>> settled;
  auto names_of = [&settled](const LogicalPlan& p) {
    auto kept = settled.extract(&p);
    if (kept) return std::move(kept.mapped());
    std::set<std::string> names;
    bound_variables(p, names);
    return names;
  };
  std::vector<LogicalPlan*> order = entered_operators(plan, SubplanPolicy::kSkip);
  std::size_t step = 0;
  for (auto it = order.rbegin(); it != order.rend() && !planning_should_stop(++step); ++it) {
    LogicalPlan& slot = **it;
    if (!slot.is<Filter>() || !slot.as<Filter>().input_->is<CrossProduct>()) continue;
    const CrossProduct& cross = slot.as<Filter>().input_->as<CrossProduct>();
    std::set<std::string> left = names_of(*cross.left_);
    std::set<std::string> right = names_of(*cross.right_);
    LogicalPlan taken = std::move(slot);
    slot = hash_join_from_filter(std::move(taken), rows, left, right);
    if (left.size() < right.size()) left.swap(right);
    left.merge(right);
    settled.emplace(&slot, std::move(left));
  }
  return plan;
}

}  // namespace korvel::plan
