/*
 * Replaces a SemiApply by a HashSemiJoin after a series of checks. collect_argument_lists must
 * find a single Argument with a single name, collect_scan_labels must know a label for that name
 * in the input, and is_decorrelatable must accept the subplan's operators. Then replace_argument
 * builds a copy of the subplan that starts from a scan, and the join takes that copy as its right
 * side. Until that copy exists nothing is moved out of the SemiApply, so one that fails a step
 * stays whole.
 */
#include "korvel/plan/pass_decorrelate.h"

#include <fmt/format.h>

#include <algorithm>

#include <utility>

#include "korvel/plan/cardinality.h"
#include "korvel/plan/identity_key.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"

namespace korvel::plan {
namespace {

// The input of an operator the replacement walks through, or null.
PlanChild* chain_input(LogicalPlan& p) {
  // A lookup is not the end of the chain: it has an input of its own, and the Argument may lie
  // below it.
  if (p.is<NodeById>()) return &p.as<NodeById>().input_;
  if (p.is<NodeByPropertyValue>()) return &p.as<NodeByPropertyValue>().input_;
  if (p.is<Expand>()) return &p.as<Expand>().input_;
  if (p.is<Filter>()) return &p.as<Filter>().input_;
  if (p.is<Project>()) return &p.as<Project>().input_;
  return nullptr;
}

bool ends_chain(const LogicalPlan& p) { return p.is<Argument>() || p.is<NodeScan>() || p.is<Empty>(); }

// Operators that look at several rows together give another result when the subplan runs once for
// all nodes. A TopN keeping 1 row keeps one for each input row under a SemiApply, but only one in
// total over a scan. Apply is not listed here; replace_argument turns it down, because chain_input
// has no input for it.
bool blocks_decorrelation(const LogicalPlan& p) {
  return p.is<Aggregate>() || p.is<TopN>() || p.is<Distinct>() || p.is<Union>() || p.is<Unwind>() ||
         p.is<CrossProduct>() || p.is<HashJoin>() || p.is<HashSemiJoin>() || p.is<SemiApply>() ||
         p.is<PatternList>() || p.is<Create>() || p.is<Merge>() || p.is<Set>() || p.is<Remove>() ||
         p.is<Delete>();
}

using ScanLabels = std::map<std::string, std::optional<std::string>>;

// The inputs whose names reach an operator's output rows.
std::vector<const LogicalPlan*> label_inputs(const LogicalPlan& p) {
  std::vector<const LogicalPlan*> children = plan_children(p);
  // Only the first child, the input, is kept for these; the names of the subplan or right side
  // beside it are left out.
  if (p.is<SemiApply>() || p.is<HashSemiJoin>() || p.is<Apply>() || p.is<PatternList>() || p.is<Foreach>()) {
    children.resize(1);
  }
  return children;
}

// What a projection's item is known to hold: a node variable passed on keeps its label, anything
// else (a property, a computed value) is unknown, even when it reuses the name of a node.
std::optional<std::string> label_of(const Expr& e, const ScanLabels& input) {
  if (!e.is<Expr::Variable>()) return std::nullopt;
  auto it = input.find(e.as<Expr::Variable>().identifier.name);
  // A name the input does not carry and a name carried without a label both come out as unknown.
  return it == input.end() ? std::nullopt : it->second;
}

ScanLabels labels_after(const LogicalPlan& p, std::vector<ScanLabels> inputs) {
  ScanLabels out = inputs.empty() ? ScanLabels{} : std::move(inputs[0]);
  if (p.is<NodeScan>()) {
    out.insert_or_assign(p.as<NodeScan>().alias_, p.as<NodeScan>().label_);
  } else if (p.is<NodeById>()) {
    out.insert_or_assign(p.as<NodeById>().alias_, p.as<NodeById>().label_);
  } else if (p.is<NodeByPropertyValue>()) {
    out.insert_or_assign(p.as<NodeByPropertyValue>().alias_, p.as<NodeByPropertyValue>().label_);
  } else if (p.is<Expand>()) {
    const Expand& e = p.as<Expand>();
    std::optional<std::string> first;
    if (!e.target_labels_.empty()) first = e.target_labels_.front();
    // Of several target labels only the first is kept. Without any, the entry is still written, so
    // it replaces a label the input had under the same name.
    out.insert_or_assign(e.target_, std::move(first));
  } else if (p.is<Project>()) {
    const Project& project = p.as<Project>();
    ScanLabels items = project.projected_only_ ? ScanLabels{} : out;
    // Items are looked up in the input's map, not in the one being filled, so names can be
    // swapped: with a labelled A and b labelled B, projecting b as a and a as b gives a the label
    // B and b the label A.
    for (const ProjectItem& item : project.items_) items.insert_or_assign(item.name_, label_of(item.expr_, out));
    out = std::move(items);
  } else if (p.is<Aggregate>()) {
    // Only grouping keys are entered, so the name of an aggregate result has no label even if a
    // node had that name below.
    ScanLabels keys;
    for (const GroupKey& key : p.as<Aggregate>().group_keys_) keys.insert_or_assign(key.name_, label_of(key.expr_, out));
    out = std::move(keys);
  } else if (p.is<Unwind>()) {
    out.insert_or_assign(p.as<Unwind>().alias_, std::nullopt);
  } else if (p.is<PatternList>()) {
    out.insert_or_assign(p.as<PatternList>().alias_, std::nullopt);
  } else if (p.is<Union>()) {
    // A name is known only when both branches agree on it.
    ScanLabels agreed;
    for (auto& [name, label] : out) {
      auto other = inputs[1].find(name);
      // With x labelled A on the left and B on the right, x is dropped; unlabelled on both sides,
      // it stays without a label.
      if (other != inputs[1].end() && other->second == label) agreed.emplace(name, label);
    }
    out = std::move(agreed);
  } else if (inputs.size() > 1) {
    // Where both inputs carry a name, the entry of the second one wins.
    for (auto& [name, label] : inputs[1]) out.insert_or_assign(name, std::move(label));
  }
  return out;
}

void decorrelate_semi_apply(LogicalPlan& slot) {
  SemiApply& semi = slot.as<SemiApply>();
  const std::vector<std::vector<std::string>> arguments = collect_argument_lists(*semi.subplan_);
  // The join compares a single node id, so a subplan that reads two names, or has two Arguments,
  // cannot be expressed by it.
  if (arguments.size() != 1 || arguments.front().size() != 1) return;
  const std::string& variable = arguments.front().front();
  const auto labels = collect_scan_labels(*semi.input_);
  auto label = labels.find(variable);
  if (label == labels.end() || !label->second) return;
  if (!is_decorrelatable(*semi.subplan_)) return;
  // Only a broken plan fails the replacement; the SemiApply then stays and runs row by row.
  auto subplan = decorrelation::replace_argument(*semi.subplan_, variable, *label->second);
  if (!subplan) return;
  // The scan in the subplan binds the same variable name as the input does, so one expression
  // serves as the key of both sides.
  const Expr key = property_access_expr(variable, std::string(kIdentityKey));
  HashSemiJoin join;
  join.keys_.emplace_back(key, key);
  // semi refers to the operator inside slot, so its input and its anti flag must be taken before
  // slot is overwritten below.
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
      // Repeats are kept: two Arguments that both hold n give two lists, which
      // decorrelate_semi_apply rejects.
      lists.push_back(p->as<Argument>().variables_);
      continue;
    }
    const auto children = plan_children(*p);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return lists;
}

std::map<std::string, std::optional<std::string>> collect_scan_labels(const LogicalPlan& plan) {
  // Post-order: each operator's map is what is known of the names its rows carry, built from its
  // inputs' maps. Subplans that only test rows (existential and pattern-list subplans) and Apply
  // subplans add nothing: the names they bind do not reach the rows above them.
  struct Frame {
    const LogicalPlan* plan;
    std::vector<const LogicalPlan*> inputs;
    // The next input to enter; once it equals the number of inputs, the maps of all of them are on
    // done.
    std::size_t next = 0;
  };
  std::vector<Frame> frames{{&plan, label_inputs(plan)}};
  std::vector<ScanLabels> done;
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next < top.inputs.size()) {
      const LogicalPlan* input = top.inputs[top.next++];
      // Growing the vector can invalidate top, so the loop starts over and fetches it again.
      frames.push_back({input, label_inputs(*input)});
      continue;
    }
    // Each finished subtree leaves one map on done, so this operator's inputs are the last
    // entries, in input order. For a join of two scans, the left and right maps are taken off and
    // the join's single map is put in their place.
    std::vector<ScanLabels> inputs(std::make_move_iterator(done.end() - static_cast<std::ptrdiff_t>(top.inputs.size())),
                                   std::make_move_iterator(done.end()));
    done.resize(done.size() - top.inputs.size());
    done.push_back(labels_after(*top.plan, std::move(inputs)));
    frames.pop_back();
  }
  return std::move(done.back());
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
  // Ending at a NodeScan, an Empty or an Argument without the variable is no error: the copy is
  // returned with no scan put in. decorrelate_semi_apply takes the variable from the subplan's
  // only Argument.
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
  // Backwards, so a nested SemiApply is tried before the one around it. Converting the inner one
  // does not unlock the outer one, since blocks_decorrelation rejects HashSemiJoin as well as
  // SemiApply.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if ((*it)->is<SemiApply>()) decorrelate_semi_apply(**it);
  }
  return plan;
}

}  // namespace korvel::plan
