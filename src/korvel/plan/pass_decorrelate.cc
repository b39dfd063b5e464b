#include "korvel/plan/pass_decorrelate.h"

#include <fmt/format.h>

#include <algorithm>

#include <utility>

#include "korvel/plan/cardinality.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"

namespace korvel::plan {
namespace {

// The input of an operator the replacement walks through, or null.
PlanChild* chain_input(LogicalPlan& p) {
  if (p.is<NodeById>()) return &p.as<NodeById>().input_;
  if (p.is<NodeByPropertyValue>()) return &p.as<NodeByPropertyValue>().input_;
  if (p.is<Expand>()) return &p.as<Expand>().input_;
  if (p.is<Filter>()) return &p.as<Filter>().input_;
  if (p.is<Project>()) return &p.as<Project>().input_;
  return nullptr;
}

bool ends_chain(const LogicalPlan& p) { return p.is<Argument>() || p.is<NodeScan>() || p.is<Empty>(); }

bool blocks_decorrelation(const LogicalPlan& p) {
  return p.is<Aggregate>() || p.is<TopN>() || p.is<Distinct>() || p.is<Union>() || p.is<Unwind>() ||
         p.is<CrossProduct>() || p.is<HashJoin>() || p.is<HashSemiJoin>() || p.is<SemiApply>() ||
         p.is<PatternList>() || p.is<Create>() || p.is<Merge>() || p.is<Set>() || p.is<Remove>() ||
         p.is<Delete>();
}

void decorrelate_semi_apply(LogicalPlan& slot) {
  SemiApply& semi = slot.as<SemiApply>();
  const std::vector<std::vector<std::string>> arguments = collect_argument_lists(*semi.subplan_);
  if (arguments.size() != 1 || arguments.front().size() != 1) return;
  const std::string& variable = arguments.front().front();
  const auto labels = collect_scan_labels(*semi.input_);
  auto label = labels.find(variable);
  if (label == labels.end() || !label->second) return;
  if (!is_decorrelatable(*semi.subplan_)) return;
  // Only a broken plan fails the replacement; the SemiApply then stays and runs row by row.
  auto subplan = decorrelation::replace_argument(*semi.subplan_, variable, *label->second);
  if (!subplan) return;
  const Expr key = property_access_expr(variable, "_id");
  HashSemiJoin join;
  join.keys_.emplace_back(key, key);
  join.left_.reset(semi.input_.release());
  join.right_.reset(std::make_unique<LogicalPlan>(std::move(*subplan)));
  join.anti_ = semi.anti_;
  slot = LogicalPlan(std::move(join));
}

}  // namespace

std::vector<std::vector<std::string>> collect_argument_lists(const LogicalPlan& plan) {
  std::vector<std::vector<std::string>> lists;
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    if (p->is<Argument>()) {
      lists.push_back(p->as<Argument>().variables_);
      continue;
    }
    const auto children = plan_children(*p);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return lists;
}

std::map<std::string, std::optional<std::string>> collect_scan_labels(const LogicalPlan& plan) {
  std::map<std::string, std::optional<std::string>> labels;
  // An entered binder records its variable once its input has been visited (`after_input`).
  struct Frame {
    const LogicalPlan* plan;
    bool after_input;
  };
  std::vector<Frame> stack{{&plan, false}};
  while (!stack.empty()) {
    auto [p, after_input] = stack.back();
    stack.pop_back();
    while (p->is<Apply>()) p = p->as<Apply>().input_.get();
    if (after_input) {
      if (p->is<NodeById>()) {
        labels.insert_or_assign(p->as<NodeById>().alias_, p->as<NodeById>().label_);
      } else if (p->is<NodeByPropertyValue>()) {
        labels.insert_or_assign(p->as<NodeByPropertyValue>().alias_, p->as<NodeByPropertyValue>().label_);
      } else {
        const Expand& e = p->as<Expand>();
        std::optional<std::string> first;
        if (!e.target_labels_.empty()) first = e.target_labels_.front();
        labels.insert_or_assign(e.target_, std::move(first));
      }
      continue;
    }
    if (p->is<NodeScan>()) {
      labels.insert_or_assign(p->as<NodeScan>().alias_, p->as<NodeScan>().label_);
      continue;
    }
    if (p->is<NodeById>() || p->is<NodeByPropertyValue>() || p->is<Expand>()) {
      stack.push_back({p, true});
      stack.push_back({plan_children(*p).front(), false});
      continue;
    }
    const auto children = plan_children(*p);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false});
  }
  return labels;
}

bool is_decorrelatable(const LogicalPlan& plan) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    if (blocks_decorrelation(*p)) return false;
    for (const LogicalPlan* child : plan_children(*p)) stack.push_back(child);
  }
  return true;
}

namespace decorrelation {

std::expected<LogicalPlan, std::string> replace_argument(const LogicalPlan& subplan, const std::string& variable,
                                                         const std::string& label) {
  LogicalPlan copy = clone_plan(subplan);
  LogicalPlan* at = &copy;
  while (!ends_chain(*at)) {
    PlanChild* input = chain_input(*at);
    if (input == nullptr) {
      return std::unexpected(
          fmt::format("decorrelation::replace_argument: unsupported operator reached: {}", operator_name(*at)));
    }
    at = input->get();
  }
  if (at->is<Argument>()) {
    const auto& names = at->as<Argument>().variables_;
    if (std::find(names.begin(), names.end(), variable) != names.end()) {
      *at = LogicalPlan(NodeScan{variable, {}, label, std::nullopt});
    }
  }
  return copy;
}

}  // namespace decorrelation

LogicalPlan decorrelate_subqueries(LogicalPlan plan) {
  std::vector<LogicalPlan*> order = entered_operators(plan, SubplanPolicy::kEnter);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if ((*it)->is<SemiApply>()) decorrelate_semi_apply(**it);
  }
  return plan;
}

}  // namespace korvel::plan
