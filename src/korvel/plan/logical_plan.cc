/*
 * Handles ownership, traversal and analysis of the plan tree: teardown, child access, operator
 * names, the names operators read or bind, equality and cloning. One helper finds an operator's
 * child slots from the fields its record has, and whatever descends the tree goes through it,
 * directly or by plan_children(). Descents keep their own stacks, so a deep plan does not use up
 * the call stack. What is particular to each operator sits in two visitors: one gathers the names
 * it reads, the other the names it binds and how they combine with those of its children.
 */
#include "korvel/plan/logical_plan.h"

#include <array>
#include <string_view>

#include "korvel/plan/expr_walk_internal.h"

namespace korvel::plan {
namespace {

// The child slots of one operator, in their fixed order.
template <class Op, class Out>
void op_children(Op& op, Out& out) {
  // Slots are recognised by field name: left_ and right_ for a two-sided operator, otherwise
  // input_, which subplan_ and body_ may follow. An operator with neither left_ nor input_ is a
  // leaf. A child kept in a field of another name would be missed by teardown, cloning and
  // comparison.
  if constexpr (requires { op.left_; }) {
    out.push_back(&op.left_);
    out.push_back(&op.right_);
  } else if constexpr (requires { op.input_; }) {
    out.push_back(&op.input_);
    if constexpr (requires { op.subplan_; }) out.push_back(&op.subplan_);
    if constexpr (requires { op.body_; }) out.push_back(&op.body_);
  }
}

// Serves const and mutable plans, with Slot being const PlanChild or PlanChild to match. Empty
// slots are included, so callers test for them.
template <class Plan, class Slot>
void child_slots(Plan& plan, std::vector<Slot*>& out) {
  std::visit([&](auto& op) { op_children(op, out); }, plan.node_);
}

}  // namespace

PlanChild::PlanChild(LogicalPlan plan) : ptr_(std::make_unique<LogicalPlan>(std::move(plan))) {}
// Assignment empties this slot instead of copying the other subtree; copying a whole tree is the
// work of clone_plan().
PlanChild& PlanChild::operator=(const PlanChild&) {
  ptr_.reset();
  return *this;
}
// Defined here, where LogicalPlan is complete, because destroying a unique_ptr needs the full
// type.
PlanChild::~PlanChild() = default;
void PlanChild::reset(std::unique_ptr<LogicalPlan> p) { ptr_ = std::move(p); }

LogicalPlan& LogicalPlan::operator=(LogicalPlan&& other) noexcept {
  if (this != &other) {
    // The previous tree lives on in old until the end of this block, after the node of other has
    // been taken. The order matters when other lies inside this plan, as when an operator is
    // replaced by its own input: destroying the tree first would destroy other with it.
    LogicalPlan old(std::move(*this));  // torn down by the iterative destructor
    node_ = std::move(other.node_);
  }
  return *this;
}

// Children are detached before their parent goes, so tearing down a deep plan never recurses.
LogicalPlan::~LogicalPlan() {
  std::vector<std::unique_ptr<LogicalPlan>> pending;
  std::vector<PlanChild*> slots;
  child_slots(*this, slots);
  for (PlanChild* slot : slots) {
    if (!slot->empty()) pending.push_back(slot->release());
  }
  while (!pending.empty()) {
    std::unique_ptr<LogicalPlan> plan = std::move(pending.back());
    pending.pop_back();
    slots.clear();
    child_slots(*plan, slots);
    // When plan goes out of scope at the end of this round its slots are empty, so the nested call
    // of this destructor finds no children and returns at once.
    for (PlanChild* slot : slots) {
      if (!slot->empty()) pending.push_back(slot->release());
    }
  }
}

// A flag on the record takes precedence over the plain name. The table is indexed by the position
// in the node_ variant, so both must keep the same order, and a new operator needs its entry at
// the matching place.
std::string_view operator_name(const LogicalPlan& plan) {
  static constexpr std::array<std::string_view, 29> kNames = {
      "NodeScan",     "NodeById",      "NodeByPropertyValue", "Expand",      "Filter",
      "Project",      "Aggregate",     "TopN",                "Distinct",    "Union",
      "Unwind",       "Empty",         "CrossProduct",        "HashJoin",    "HashSemiJoin",
      "Argument",     "SemiApply",     "Apply",               "PatternList", "Create",
      "Merge",        "Set",           "Remove",              "Delete",      "Foreach",
      "MultiwayJoin", "EdgeTypeCount", "VectorSearch",        "CallProcedure"};
  if (const auto* e = std::get_if<Expand>(&plan.node_); e && e->optional_) return "OptionalExpand";
  if (const auto* p = std::get_if<Project>(&plan.node_); p && p->distinct_) return "ProjectDistinct";
  if (const auto* u = std::get_if<Union>(&plan.node_); u && u->all_) return "UnionAll";
  if (const auto* j = std::get_if<HashSemiJoin>(&plan.node_); j && j->anti_) return "AntiHashSemiJoin";
  if (const auto* s = std::get_if<SemiApply>(&plan.node_); s && s->anti_) return "AntiSemiApply";
  if (const auto* a = std::get_if<Apply>(&plan.node_); a && a->optional_) return "OptionalApply";
  if (const auto* d = std::get_if<Delete>(&plan.node_); d && d->detach_) return "DetachDelete";
  return kNames[plan.node_.index()];
}

// Leaves empty slots out, so an operator without an input gives no entry for it and positions in
// the result count filled slots only. The children stay owned by the plan.
std::vector<const LogicalPlan*> plan_children(const LogicalPlan& plan) {
  std::vector<const PlanChild*> slots;
  child_slots(plan, slots);
  std::vector<const LogicalPlan*> out;
  for (const PlanChild* slot : slots) {
    if (!slot->empty()) out.push_back(slot->get());
  }
  return out;
}

std::vector<LogicalPlan*> plan_children(LogicalPlan& plan) {
  std::vector<PlanChild*> slots;
  child_slots(plan, slots);
  std::vector<LogicalPlan*> out;
  for (PlanChild* slot : slots) {
    if (!slot->empty()) out.push_back(slot->get());
  }
  return out;
}

// Looks at this operator alone; contains_write_operator() covers a whole subtree. Foreach counts
// as a write whatever its body holds.
bool is_write_operator(const LogicalPlan& plan) {
  return plan.is<Create>() || plan.is<Merge>() || plan.is<Set>() || plan.is<Remove>() ||
         plan.is<Delete>() || plan.is<Foreach>();
}

namespace {

// Visits the plan's operators depth first, parent before children, children in order.
template <class F>
void for_each_operator(const LogicalPlan& plan, F&& visit) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    // A false result ends the whole walk, not merely the descent into this subtree.
    if (!visit(*p)) return;
    const std::vector<const LogicalPlan*> children = plan_children(*p);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

void set_item_names(const SetItem& item, std::set<std::string>& names) {
  std::visit(
      [&](const auto& i) {
        // The variable of an item counts as referenced even where the item has no value
        // expression.
        names.insert(i.variable_);
        if constexpr (requires { i.value_; }) collect_all_expr_names(i.value_, names);
      },
      item);
}

void create_element_names(const CreateElement& element, std::set<std::string>& names) {
  std::visit(
      [&](const auto& e) {
        // Only property values are searched here; the variables that the elements introduce are
        // reported as bound by own_bound().
        for (const auto& [key, value] : e.properties_.entries_) collect_all_expr_names(value, names);
      },
      element);
}

void own_referenced(const LogicalPlan& plan, std::set<std::string>& names,
                    IdentityComparisons identity = IdentityComparisons::kCount) {
  // The identity setting reaches the expressions that go through this lambda. Create, Merge and
  // the set items use the helpers above, which count the operands of identity comparisons too.
  auto add = [&](const Expr& e) { collect_all_expr_names(e, names, ExistsPathNames::kInclude, identity); };
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, NodeById>) {
          add(op.id_);
        } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
          add(op.value_);
        } else if constexpr (std::is_same_v<T, Filter>) {
          add(op.predicate_);
        } else if constexpr (std::is_same_v<T, Unwind> || std::is_same_v<T, Foreach>) {
          add(op.list_);
        } else if constexpr (std::is_same_v<T, PatternList>) {
          add(op.projection_);
        } else if constexpr (std::is_same_v<T, Project>) {
          for (const ProjectItem& item : op.items_) add(item.expr_);
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          for (const GroupKey& key : op.group_keys_) add(key.expr_);
          for (const AggregateItem& item : op.aggregates_) {
            std::visit(
                [&](const auto& call) {
                  // Some aggregate calls hold an optional argument and others a required one.
                  // Testing for has_value() tells them apart at compile time, so an absent
                  // argument is skipped rather than read.
                  if constexpr (requires { call.argument_.has_value(); }) {
                    if (call.argument_) add(*call.argument_);
                  } else {
                    add(call.argument_);
                  }
                },
                item.call_.call_);
          }
        } else if constexpr (std::is_same_v<T, TopN>) {
          for (const SortKey& key : op.sort_keys_) add(key.expr_);
        } else if constexpr (std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
          // Both expressions of a key count, as does the residual condition where there is one.
          for (const JoinKey& key : op.keys_) add(key.first), add(key.second);
          if (op.residual_) add(*op.residual_);
        } else if constexpr (std::is_same_v<T, Create>) {
          for (const CreateElement& element : op.elements_) create_element_names(element, names);
        } else if constexpr (std::is_same_v<T, Merge>) {
          for (const CreateElement& element : op.elements_) create_element_names(element, names);
          for (const SetItem& item : op.on_match_) set_item_names(item, names);
          for (const SetItem& item : op.on_create_) set_item_names(item, names);
        } else if constexpr (std::is_same_v<T, Set>) {
          for (const SetItem& item : op.items_) set_item_names(item, names);
        } else if constexpr (std::is_same_v<T, Remove>) {
          for (const RemoveItem& item : op.items_) {
            std::visit([&](const auto& i) { names.insert(i.variable_); }, item);
          }
        } else if constexpr (std::is_same_v<T, Delete>) {
          for (const Expr& e : op.expressions_) add(e);
        } else if constexpr (std::is_same_v<T, VectorSearch>) {
          add(op.query_);
        } else if constexpr (std::is_same_v<T, CallProcedure>) {
          for (const Expr& e : op.args_) add(e);
        }
      },
      plan.node_);
}

// The names an operator adds to those of its children, and how it combines them.
enum class Combine { kOwnOnly, kFirstChild, kAllChildren, kIntersection };

// Adds the names this operator introduces to own and tells bound_variables() how to join them with
// the sets of its children. kOwnOnly drops what the children bound, kFirstChild passes on the
// names of the first child, kAllChildren unites the sets, and kIntersection keeps the names both
// sides share.
Combine own_bound(const LogicalPlan& plan, std::set<std::string>& own) {
  return std::visit(
      [&](const auto& op) -> Combine {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, NodeScan>) {
          own.insert(op.alias_);
          return Combine::kOwnOnly;
        } else if constexpr (std::is_same_v<T, NodeById> || std::is_same_v<T, NodeByPropertyValue> ||
                             std::is_same_v<T, Unwind> || std::is_same_v<T, PatternList>) {
          own.insert(op.alias_);
          return Combine::kFirstChild;
        } else if constexpr (std::is_same_v<T, Expand>) {
          own.insert(op.target_);
          if (op.edge_variable_) own.insert(*op.edge_variable_);
          if (op.path_variable_) own.insert(*op.path_variable_);
          return Combine::kFirstChild;
        } else if constexpr (std::is_same_v<T, Project>) {
          for (const ProjectItem& item : op.items_) own.insert(item.name_);
          // With projected_only_ set, the names of the input end here; otherwise the projected
          // items are added to them.
          return op.projected_only_ ? Combine::kOwnOnly : Combine::kFirstChild;
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          for (const GroupKey& key : op.group_keys_) own.insert(key.name_);
          for (const AggregateItem& item : op.aggregates_) own.insert(item.name_);
          return Combine::kOwnOnly;
        } else if constexpr (std::is_same_v<T, Union>) {
          // A row may come from either side, so a name is certain to be bound only where both
          // sides bind it.
          return Combine::kIntersection;
        } else if constexpr (std::is_same_v<T, CrossProduct> || std::is_same_v<T, HashJoin> ||
                             std::is_same_v<T, Apply>) {
          return Combine::kAllChildren;
        } else if constexpr (std::is_same_v<T, Create> || std::is_same_v<T, Merge>) {
          for (const CreateElement& element : op.elements_) {
            // A created node always has a variable to add, while that of a relationship is
            // optional.
            if (const auto* n = std::get_if<CreateNode>(&element)) {
              own.insert(n->variable_);
            } else if (const auto& r = std::get<CreateRelationship>(element); r.variable_) {
              own.insert(*r.variable_);
            }
          }
          return Combine::kFirstChild;
        } else if constexpr (std::is_same_v<T, Argument>) {
          own.insert(op.variables_.begin(), op.variables_.end());
          return Combine::kOwnOnly;
        } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
          for (const MultiwayVar& v : op.vars_) own.insert(v.name_);
          return Combine::kOwnOnly;
        } else if constexpr (std::is_same_v<T, EdgeTypeCount>) {
          own.insert(op.name_);
          return Combine::kOwnOnly;
        } else if constexpr (std::is_same_v<T, VectorSearch>) {
          own.insert(op.node_variable_);
          own.insert(op.score_variable_);
          return Combine::kOwnOnly;
        } else if constexpr (std::is_same_v<T, CallProcedure>) {
          for (const YieldColumn& y : op.yields_) own.insert(y.alias_);
          return Combine::kOwnOnly;
        } else if constexpr (std::is_same_v<T, Empty>) {
          return Combine::kOwnOnly;
        } else {
          // Filter, TopN, Distinct, HashSemiJoin, SemiApply, Set, Remove, Delete, Foreach.
          return Combine::kFirstChild;
        }
      },
      plan.node_);
}

}  // namespace

bool contains_write_operator(const LogicalPlan& plan) {
  bool found = false;
  for_each_operator(plan, [&](const LogicalPlan& p) {
    // Overwritten for each operator, which works because the walk stops at the first write it
    // meets.
    found = is_write_operator(p);
    return !found;
  });
  return found;
}

// Names bound lower in the plan are not subtracted: the set holds what the operators mention,
// whether it comes from inside the plan or from outside.
void collect_referenced_variables(const LogicalPlan& plan, std::set<std::string>& names) {
  for_each_operator(plan, [&](const LogicalPlan& p) {
    own_referenced(p, names);
    return true;
  });
}

void collect_variables_read_beyond_identity(const LogicalPlan& plan, std::set<std::string>& names) {
  for_each_operator(plan, [&](const LogicalPlan& p) {
    // A plan whose one filter is a = b adds neither name; with a.k > 1 in the filter as well, a is
    // added.
    own_referenced(p, names, IdentityComparisons::kSkip);
    return true;
  });
}

void collect_operator_referenced_variables(const LogicalPlan& plan, std::set<std::string>& names) {
  own_referenced(plan, names);
}

// Post-order with explicit stacks: each finished operator leaves its set on `results`.
void bound_variables(const LogicalPlan& plan, std::set<std::string>& names) {
  // next is the index of the child to descend into. Once it reaches the end, the set of each child
  // is on results and the operator can be finished.
  struct Frame {
    const LogicalPlan* plan;
    std::vector<const LogicalPlan*> children;
    std::size_t next = 0;
  };
  std::vector<Frame> frames;
  std::vector<std::set<std::string>> results;
  frames.push_back({&plan, plan_children(plan)});
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next < top.children.size()) {
      const LogicalPlan* child = top.children[top.next++];
      // push_back may move the frames in memory and leave top dangling, so the round ends here and
      // the next one fetches top again.
      frames.push_back({child, plan_children(*child)});
      continue;
    }
    std::set<std::string> own;
    const Combine combine = own_bound(*top.plan, own);
    const std::size_t n = top.children.size();
    // Each finished child has left exactly one set, so the last n entries belong to this operator,
    // in child order: for a two-sided operator child_sets[0] is the left side and child_sets[1]
    // the right.
    std::vector<std::set<std::string>> child_sets(std::make_move_iterator(results.end() - n),
                                                  std::make_move_iterator(results.end()));
    results.resize(results.size() - n);
    // The smaller set goes into the larger, so a long chain of operators costs a set insert per
    // name rather than a copy of its input's names at every level.
    auto absorb = [&own](std::set<std::string>& other) {
      if (own.size() < other.size()) own.swap(other);
      own.merge(other);
    };
    // With no child present, just the operator's own names remain; reading child_sets[0] would
    // then run past the end.
    if (combine == Combine::kFirstChild && n > 0) {
      absorb(child_sets[0]);
    } else if (combine == Combine::kAllChildren) {
      for (auto& s : child_sets) absorb(s);
    } else if (combine == Combine::kIntersection && n == 2) {
      // A union adds no names of its own, so own is still empty and ends up with exactly the
      // shared ones: sides binding {a, b} and {b, c} give {b}.
      for (const std::string& name : child_sets[0]) {
        if (child_sets[1].contains(name)) own.insert(name);
      }
    }
    results.push_back(std::move(own));
    frames.pop_back();
  }
  // The set of the root is the only one left on the stack. Names already in the caller's set are
  // kept.
  names.merge(results.back());
}

// Compares the operators at matching places in both trees until a pair differs. The == of a
// variant also tests which alternative is held, so two operators of different kinds are unequal
// before any field is read.
bool plans_equal(const LogicalPlan& a, const LogicalPlan& b) {
  std::vector<std::pair<const LogicalPlan*, const LogicalPlan*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    // Operator records compare their own fields; children are compared here.
    if (!(x->node_ == y->node_)) return false;
    const auto xs = plan_children(*x);
    const auto ys = plan_children(*y);
    // Operators with equal fields can still differ in how many children are present. Checking this
    // first also keeps the index into ys within range.
    if (xs.size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs.size(); ++i) stack.emplace_back(xs[i], ys[i]);
  }
  return true;
}

LogicalPlan clone_plan(const LogicalPlan& plan) {
  // Copying an operator record copies its fields and leaves its children empty; they are filled
  // from the stack of (source, copy) pairs.
  LogicalPlan root(plan.node_);
  std::vector<std::pair<const LogicalPlan*, LogicalPlan*>> stack{{&plan, &root}};
  std::vector<const PlanChild*> from;
  std::vector<PlanChild*> to;
  while (!stack.empty()) {
    auto [src, dst] = stack.back();
    stack.pop_back();
    from.clear();
    to.clear();
    // Source and copy hold the same kind of operator, so the two lists line up slot by slot; that
    // is why empty slots must stay in them.
    child_slots(*src, from);
    child_slots(*dst, to);
    for (std::size_t i = 0; i < from.size(); ++i) {
      // A child absent in the source stays absent in the copy.
      if (from[i]->empty()) continue;
      to[i]->reset(std::make_unique<LogicalPlan>(LogicalPlan((*from[i])->node_)));
      // The copied child lives on the heap under its slot, so this address stays valid while the
      // remaining slots are filled.
      stack.emplace_back(from[i]->get(), to[i]->get());
    }
  }
  return root;
}

}  // namespace korvel::plan
