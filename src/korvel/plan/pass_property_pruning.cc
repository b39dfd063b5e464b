#include "korvel/plan/pass_property_pruning.h"

#include <algorithm>
#include <iterator>

#include "korvel/base/ascii_text.h"
#include "korvel/plan/expr_text.h"
#include "korvel/plan/expr_walk_internal.h"
#include "korvel/plan/identity_key.h"
#include "korvel/plan/optimize_walk.h"

namespace korvel::plan {

void need_property(PropertyNeeds& needs, const std::string& variable, const std::string& property) {
  auto [it, inserted] = needs.try_emplace(variable);
  // The identity comes with every node read, whatever properties it carries.
  if (!it->second.all_ && property != kIdentityKey) it->second.names_.insert(property);
}

void need_all_properties(PropertyNeeds& needs, const std::string& variable) {
  PropertyNeed& need = needs[variable];
  need.all_ = true;
  need.names_.clear();
}

void expr_property_needs(const Expr& expr, PropertyNeeds& needs) {
  // `n.key` needs one property of n; the Variable below it must then not count as a whole use.
  std::set<const Expr*> property_targets;
  auto pattern_needs_all = [&](const cypher::PatternElement& pattern) {
    std::set<std::string> names;
    collect_pattern_names(pattern, names);
    for (const std::string& n : names) need_all_properties(needs, n);
  };
  walk_expr(expr, ExprChildren::kEverything, [&](const Expr& e) {
    if (const auto* f = std::get_if<Expr::FunctionCall>(&e.node)) {
      // id(n) and labels(n) read no property of n.
      if (f->args.size() == 1 && f->args[0].is<Expr::Variable>()) {
        const std::string name = base::ascii_lower(join_names(f->name));
        if (name == "id" || name == "labels") {
          needs[f->args[0].as<Expr::Variable>().identifier.name].identity_ = true;
          property_targets.insert(&f->args[0]);
        }
      }
    } else if (const auto* p = std::get_if<Expr::Property>(&e.node)) {
      if (p->target->is<Expr::Variable>()) {
        need_property(needs, p->target->as<Expr::Variable>().identifier.name, p->key.name);
        property_targets.insert(&*p->target);
      }
    } else if (const auto* v = std::get_if<Expr::Variable>(&e.node)) {
      if (!property_targets.contains(&e)) need_all_properties(needs, v->identifier.name);
    } else if (const auto* ep = std::get_if<Expr::ExistsPattern>(&e.node)) {
      pattern_needs_all(*ep->pattern);
    } else if (const auto* es = std::get_if<Expr::ExistsSubquery>(&e.node)) {
      for (const cypher::PathPattern& path : es->body->patterns) pattern_needs_all(path.element);
    } else if (const auto* pc = std::get_if<Expr::PatternComprehension>(&e.node)) {
      pattern_needs_all(*pc->pattern);
    }
    return true;
  });
}

namespace {

void set_item_needs(const SetItem& item, PropertyNeeds& needs) {
  std::visit(
      [&](const auto& i) {
        need_all_properties(needs, i.variable_);
        if constexpr (!std::is_same_v<std::decay_t<decltype(i)>, AddLabels>) {
          expr_property_needs(i.value_, needs);
        }
      },
      item);
}

void create_element_needs(const CreateElement& element, PropertyNeeds& needs) {
  const CreateProperties* props = nullptr;
  if (const auto* node = std::get_if<CreateNode>(&element)) {
    props = &node->properties_;
  } else {
    const auto& rel = std::get<CreateRelationship>(element);
    need_all_properties(needs, rel.left_);
    need_all_properties(needs, rel.right_);
    props = &rel.properties_;
  }
  for (const auto& [key, value] : props->entries_) expr_property_needs(value, needs);
}

// Whether `expr` passes variable `name` on under its own name (`WITH p`): the rows after it read
// p as the rows before it do, and needs are kept per name, so the pass itself needs nothing. Not
// so in the query's own result (`RETURN p`), which hands the whole node out.
bool passes_on(const Expr& expr, const std::string& name) {
  const auto* v = std::get_if<Expr::Variable>(&expr.node);
  return v != nullptr && v->identifier.name == name;
}

// The needs of one operator's own fields (its children are visited by the caller). `in_result`:
// the operator's rows, or those of a projection it holds, are the query's result.
void operator_needs(const LogicalPlan& plan, PropertyNeeds& needs, bool in_result) {
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, NodeScan>) {
          for (const PropertyPredicate& p : op.predicates_) need_property(needs, op.alias_, p.property_);
        } else if constexpr (std::is_same_v<T, NodeById>) {
          expr_property_needs(op.id_, needs);
        } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
          need_property(needs, op.alias_, op.property_);
          expr_property_needs(op.value_, needs);
        } else if constexpr (std::is_same_v<T, Expand>) {
          // A path holds both end nodes whole.
          if (op.path_variable_) {
            need_all_properties(needs, op.source_);
            need_all_properties(needs, op.target_);
          }
        } else if constexpr (std::is_same_v<T, Filter>) {
          expr_property_needs(op.predicate_, needs);
        } else if constexpr (std::is_same_v<T, Project>) {
          for (const ProjectItem& i : op.items_)
            if (in_result || !passes_on(i.expr_, i.name_)) expr_property_needs(i.expr_, needs);
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          // Groups of nodes are told apart by identity, whatever properties the nodes were read with.
          for (const GroupKey& k : op.group_keys_)
            if (in_result || !passes_on(k.expr_, k.name_)) expr_property_needs(k.expr_, needs);
          for (const AggregateItem& a : op.aggregates_) {
            std::visit(
                [&](const auto& call) {
                  if constexpr (std::is_same_v<std::decay_t<decltype(call)>, AggregateCall::Count>) {
                    // count(n) asks only whether n is bound, which a node read without its
                    // properties answers too. DISTINCT compares whole values, so it keeps them.
                    if (call.argument_ && !call.distinct_ && call.argument_->template is<Expr::Variable>()) {
                      needs.try_emplace(call.argument_->template as<Expr::Variable>().identifier.name);
                    } else if (call.argument_) {
                      expr_property_needs(*call.argument_, needs);
                    }
                  } else {
                    expr_property_needs(call.argument_, needs);
                  }
                },
                a.call_.call_);
          }
        } else if constexpr (std::is_same_v<T, TopN>) {
          for (const SortKey& k : op.sort_keys_) expr_property_needs(k.expr_, needs);
        } else if constexpr (std::is_same_v<T, Unwind>) {
          expr_property_needs(op.list_, needs);
        } else if constexpr (std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
          for (const JoinKey& k : op.keys_) {
            expr_property_needs(k.first, needs);
            expr_property_needs(k.second, needs);
          }
          if (op.residual_) expr_property_needs(*op.residual_, needs);
        } else if constexpr (std::is_same_v<T, PatternList>) {
          expr_property_needs(op.projection_, needs);
        } else if constexpr (std::is_same_v<T, Create>) {
          for (const CreateElement& e : op.elements_) create_element_needs(e, needs);
        } else if constexpr (std::is_same_v<T, Merge>) {
          for (const CreateElement& e : op.elements_) create_element_needs(e, needs);
          for (const SetItem& i : op.on_match_) set_item_needs(i, needs);
          for (const SetItem& i : op.on_create_) set_item_needs(i, needs);
        } else if constexpr (std::is_same_v<T, Set>) {
          for (const SetItem& i : op.items_) set_item_needs(i, needs);
        } else if constexpr (std::is_same_v<T, Remove>) {
          for (const RemoveItem& i : op.items_) {
            std::visit([&](const auto& r) { need_all_properties(needs, r.variable_); }, i);
          }
        } else if constexpr (std::is_same_v<T, Delete>) {
          for (const Expr& e : op.expressions_) expr_property_needs(e, needs);
        } else if constexpr (std::is_same_v<T, Foreach>) {
          expr_property_needs(op.list_, needs);
        } else if constexpr (std::is_same_v<T, VectorSearch>) {
          expr_property_needs(op.query_, needs);
          if (op.filter_) expr_property_needs(*op.filter_, needs);
        } else if constexpr (std::is_same_v<T, CallProcedure>) {
          for (const Expr& arg : op.args_) expr_property_needs(arg, needs);
        } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
          for (const MultiwayVar& v : op.vars_) {
            needs.try_emplace(v.name_);  // bound: its node is read, with no property of its own
            for (const PropertyPredicate& p : v.predicates_) need_property(needs, v.name_, p.property_);
          }
        }
      },
      plan.node_);
}

}  // namespace

PropertyNeeds collect_property_needs(const LogicalPlan& plan) {
  // Needs are a union, so the visiting order does not matter; a Foreach body counts too.
  PropertyNeeds needs;
  // Each operator with whether its rows are the result: from the root down to the first projection
  // or aggregate on each path.
  std::vector<std::pair<const LogicalPlan*, bool>> at{{&plan, true}};
  while (!at.empty()) {
    const auto [p, in_result] = at.back();
    at.pop_back();
    operator_needs(*p, needs, in_result);
    const bool below_result = in_result && !p->is<Project>() && !p->is<Aggregate>();
    for (const LogicalPlan* child : plan_children(*p)) at.emplace_back(child, below_result);
  }
  std::vector<const LogicalPlan*> stack;
  // A hop range that may be empty binds the target to the source node itself, so the source is
  // read with whatever the target needs. Parents come before children, so a chain of such hops
  // passes the needs down to its first node.
  stack.push_back(&plan);
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    if (p->is<Expand>()) {
      const Expand& e = p->as<Expand>();
      const bool may_be_empty = e.var_length_ && (e.var_length_->min_parameter_ || e.var_length_->min_ == 0);
      auto it = needs.find(e.target_);
      if (may_be_empty && it != needs.end()) {
        const PropertyNeed target = it->second;
        if (target.identity_) needs[e.source_].identity_ = true;
        if (target.all_) {
          need_all_properties(needs, e.source_);
        } else {
          for (const std::string& name : target.names_) need_property(needs, e.source_, name);
        }
      }
    }
    std::vector<const LogicalPlan*> children = plan_children(*p);
    for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(*c);
  }
  return needs;
}

LogicalPlan prune_scan_properties(LogicalPlan plan, const PropertyNeeds& needs) {
  for (LogicalPlan* p : entered_operators(plan, SubplanPolicy::kEnter)) {
    if (!p->is<NodeScan>()) continue;
    NodeScan& scan = p->as<NodeScan>();
    auto it = needs.find(scan.alias_);
    if (it != needs.end() && (it->second.all_ || it->second.identity_)) continue;
    // A node nothing reads (counted, or only joined into a product) is read without properties.
    std::vector<std::string> wanted;
    if (it != needs.end()) wanted.assign(it->second.names_.begin(), it->second.names_.end());
    if (scan.properties_) {
      std::vector<std::string> kept;
      for (const std::string& name : wanted) {
        if (std::find(scan.properties_->begin(), scan.properties_->end(), name) !=
            scan.properties_->end()) {
          kept.push_back(name);
        }
      }
      wanted = std::move(kept);
    }
    scan.properties_ = std::move(wanted);
  }
  return plan;
}

namespace {

// What a node read by itself needs: none when nothing names it, all when it is used whole.
std::optional<std::vector<std::string>> read_list(const PropertyNeeds& needs, const std::string& variable) {
  auto it = needs.find(variable);
  if (it == needs.end()) return std::vector<std::string>{};
  if (it->second.all_) return std::nullopt;
  return std::vector<std::string>(it->second.names_.begin(), it->second.names_.end());
}

}  // namespace

LogicalPlan prune_read_properties(LogicalPlan plan, const PropertyNeeds& needs) {
  for (LogicalPlan* p : entered_operators(plan, SubplanPolicy::kEnter)) {
    if (p->is<NodeById>()) {
      NodeById& lookup = p->as<NodeById>();
      lookup.properties_ = read_list(needs, lookup.alias_);
    } else if (p->is<Expand>()) {
      // A target no expression names is never looked into: its labels and id are all it needs.
      Expand& expand = p->as<Expand>();
      expand.target_properties_ = read_list(needs, expand.target_);
    } else if (p->is<MultiwayJoin>()) {
      for (MultiwayVar& var : p->as<MultiwayJoin>().vars_) var.properties_ = read_list(needs, var.name_);
    }
  }
  return plan;
}

}  // namespace korvel::plan
