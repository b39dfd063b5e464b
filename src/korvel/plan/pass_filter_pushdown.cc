#include "korvel/plan/pass_filter_pushdown.h"

#include <algorithm>

#include "korvel/plan/expr_walk_internal.h"
#include "korvel/plan/identity_key.h"
#include "korvel/plan/planning_stop.h"

namespace korvel::plan {

void split_conjuncts(const Expr& expr, std::vector<Expr>& out) {
  // An explicit stack: a long AND chain is a left spine as deep as the chain.
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (e->is<Expr::Binary>() && e->as<Expr::Binary>().op == cypher::BinaryOp::kAnd) {
      stack.push_back(e->as<Expr::Binary>().right.operator->());
      stack.push_back(e->as<Expr::Binary>().left.operator->());
    } else {
      out.push_back(*e);
    }
  }
}

std::optional<Expr> conjoin(std::vector<Expr> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  Expr result = std::move(conjuncts[0]);
  std::size_t start = result.span.start;
  for (std::size_t i = 1; i < conjuncts.size(); ++i) {
    cypher::Span span{start, conjuncts[i].span.end};
    result = Expr(Expr::Binary{cypher::BinaryOp::kAnd, std::move(result), std::move(conjuncts[i])},
                  span);
  }
  return result;
}

// Every name the expression mentions, the names it binds for itself included, except the path
// variable of an EXISTS subquery's pattern or of a pattern comprehension: that one is bound inside
// the subquery or the comprehension, never read from
// the rows the conjunct is filtered over, so it must not hold the conjunct above an operator that
// happens to bind the same name.
void expr_variables(const Expr& expr, std::set<std::string>& names) {
  collect_all_expr_names(expr, names, ExistsPathNames::kSkip);
}

namespace {

std::set<std::string> mentioned_names(const Expr& e) {
  std::set<std::string> names;
  expr_variables(e, names);
  return names;
}

bool all_within(const std::set<std::string>& names, const std::set<std::string>& allowed) {
  return std::includes(allowed.begin(), allowed.end(), names.begin(), names.end());
}

std::optional<core::StatScalar> to_scalar(const Expr& e) {
  if (!e.is<Expr::Literal>()) return std::nullopt;
  const cypher::LiteralValue& v = e.as<Expr::Literal>().value;
  switch (v.index()) {
    case 0: return core::StatScalar::int64(std::get<0>(v));
    case 1: return core::StatScalar::float64(std::get<1>(v));
    case 2: return core::StatScalar::utf8(std::get<2>(v));
    case 3: return core::StatScalar::boolean(std::get<3>(v));
    default: return std::nullopt;  // null never compares
  }
}

// The stored property of `alias` that `e` reads, if it reads one. The identity key is no stored
// property: a test of it stays a filter.
const std::string* stored_property_of(const Expr& e, const std::string& alias) {
  if (!e.is<Expr::Property>()) return nullptr;
  const auto& p = e.as<Expr::Property>();
  if (!p.target->is<Expr::Variable>() || p.target->as<Expr::Variable>().identifier.name != alias ||
      p.key.name == kIdentityKey) {
    return nullptr;
  }
  return &p.key.name;
}

std::optional<PredicateKind> comparison_kind(cypher::BinaryOp op, bool mirrored) {
  using cypher::BinaryOp;
  switch (op) {
    case BinaryOp::kEq: return PredicateKind::kEq;
    case BinaryOp::kLt: return mirrored ? PredicateKind::kGt : PredicateKind::kLt;
    case BinaryOp::kLe: return mirrored ? PredicateKind::kGe : PredicateKind::kLe;
    case BinaryOp::kGt: return mirrored ? PredicateKind::kLt : PredicateKind::kGt;
    case BinaryOp::kGe: return mirrored ? PredicateKind::kLe : PredicateKind::kGe;
    default: return std::nullopt;
  }
}

std::optional<PropertyPredicate> to_scan_predicate(const Expr& c, const std::string& alias) {
  if (c.is<Expr::Binary>()) {
    const auto& b = c.as<Expr::Binary>();
    bool mirrored = false;
    const std::string* prop = stored_property_of(*b.left, alias);
    const Expr* lit = b.right.operator->();
    if (prop == nullptr) {
      prop = stored_property_of(*b.right, alias);
      lit = b.left.operator->();
      mirrored = true;
    }
    auto kind = comparison_kind(b.op, mirrored);
    auto value = prop != nullptr && kind ? to_scalar(*lit) : std::nullopt;
    if (!value) return std::nullopt;
    return PropertyPredicate{*kind, *prop, std::move(value), {}};
  }
  if (c.is<Expr::IsNull>()) {
    const auto& n = c.as<Expr::IsNull>();
    const std::string* prop = stored_property_of(*n.operand, alias);
    if (prop == nullptr) return std::nullopt;
    return PropertyPredicate{n.negated ? PredicateKind::kIsNotNull : PredicateKind::kIsNull, *prop,
                             std::nullopt, {}};
  }
  if (c.is<Expr::In>()) {
    const auto& in = c.as<Expr::In>();
    const std::string* prop = stored_property_of(*in.element, alias);
    if (prop == nullptr || !in.list->is<Expr::ListLiteral>()) return std::nullopt;
    std::vector<core::StatScalar> values;
    for (const Expr& item : in.list->as<Expr::ListLiteral>().items) {
      auto v = to_scalar(item);
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    return PropertyPredicate{PredicateKind::kIn, *prop, std::nullopt, std::move(values)};
  }
  return std::nullopt;
}

std::set<std::string> own_variables(const LogicalPlan& p) {
  if (p.is<NodeById>()) return {p.as<NodeById>().alias_};
  if (p.is<NodeByPropertyValue>()) return {p.as<NodeByPropertyValue>().alias_};
  if (p.is<Unwind>()) return {p.as<Unwind>().alias_};
  if (p.is<PatternList>()) return {p.as<PatternList>().alias_};
  const Expand& e = p.as<Expand>();
  std::set<std::string> names{e.target_};
  if (e.edge_variable_) names.insert(*e.edge_variable_);
  if (e.path_variable_) names.insert(*e.path_variable_);
  return names;
}

std::set<std::string> bound_by(const LogicalPlan& p) {
  std::set<std::string> names;
  bound_variables(p, names);
  return names;
}

// A conjunct on its way down, with the names it mentions.
struct Conjunct {
  Expr expr;
  std::set<std::string> names;
};

void add_conjuncts(const Expr& predicate, std::vector<Conjunct>& out) {
  std::vector<Expr> parts;
  split_conjuncts(predicate, parts);
  for (Expr& e : parts) {
    std::set<std::string> names = mentioned_names(e);
    out.push_back(Conjunct{std::move(e), std::move(names)});
  }
}

std::optional<Expr> conjoin_pending(std::vector<Conjunct> conjuncts) {
  std::vector<Expr> exprs;
  exprs.reserve(conjuncts.size());
  for (Conjunct& c : conjuncts) exprs.push_back(std::move(c.expr));
  return conjoin(std::move(exprs));
}

struct Task {
  LogicalPlan* slot;
  std::vector<Conjunct> pending;
};

// Decides, for the operator at `p`, which pending conjuncts stay above it and which go to each
// entered child.
struct Routing {
  std::vector<Conjunct> above;
  std::vector<std::vector<Conjunct>> below;  // one list per entered child
};

// Which children the walk enters, in their fixed order.
std::vector<LogicalPlan*> pushdown_children(LogicalPlan& p) {
  if (p.is<HashSemiJoin>()) return {p.as<HashSemiJoin>().left_.get()};
  if (p.is<SemiApply>()) return {p.as<SemiApply>().input_.get()};
  if (p.is<Apply>()) return {p.as<Apply>().input_.get()};
  if (p.is<PatternList>()) return {p.as<PatternList>().input_.get()};
  if (p.is<Foreach>()) return {p.as<Foreach>().input_.get()};
  return plan_children(p);
}

bool touches(const Conjunct& c, const std::set<std::string>& names) {
  return std::any_of(c.names.begin(), c.names.end(), [&](const std::string& n) { return names.contains(n); });
}

// The names a projection or a grouping passes on unchanged.
template <class Items>
std::set<std::string> passed_names(const Items& items) {
  std::set<std::string> pass;
  for (const auto& item : items) {
    if (item.expr_.template is<Expr::Variable>() && item.expr_.template as<Expr::Variable>().identifier.name == item.name_) {
      pass.insert(item.name_);
    }
  }
  return pass;
}

Routing route(LogicalPlan& p, std::vector<Conjunct> pending) {
  Routing r;
  std::size_t n = pushdown_children(p).size();
  r.below.resize(n);
  // Nothing to route: the names the children bind are not worth collecting.
  if (pending.empty()) return r;
  if (p.is<NodeById>() || p.is<NodeByPropertyValue>() || p.is<Expand>() || p.is<Unwind>() ||
      p.is<PatternList>()) {
    const std::set<std::string> own = own_variables(p);
    for (Conjunct& c : pending) (touches(c, own) ? r.above : r.below[0]).push_back(std::move(c));
  } else if (p.is<Project>()) {
    const std::set<std::string> pass = passed_names(p.as<Project>().items_);
    for (Conjunct& c : pending) (all_within(c.names, pass) ? r.below[0] : r.above).push_back(std::move(c));
  } else if (p.is<Aggregate>()) {
    const Aggregate& agg = p.as<Aggregate>();
    if (agg.group_keys_.empty()) {
      // Without grouping keys an empty input still yields one row (of zero counts); a filter
      // moved below would turn "no row" into that row.
      r.above = std::move(pending);
      return r;
    }
    std::set<std::string> pass = passed_names(agg.group_keys_);
    for (const AggregateItem& a : agg.aggregates_) pass.erase(a.name_);
    for (Conjunct& c : pending) (all_within(c.names, pass) ? r.below[0] : r.above).push_back(std::move(c));
  } else if (p.is<Union>()) {
    std::set<std::string> left = bound_by(*p.as<Union>().left_);
    std::set<std::string> right = bound_by(*p.as<Union>().right_);
    for (Conjunct& c : pending) {
      if (all_within(c.names, left) && all_within(c.names, right)) {
        r.below[0].push_back(c);
        r.below[1].push_back(std::move(c));
      } else {
        r.above.push_back(std::move(c));
      }
    }
  } else if (p.is<CrossProduct>() || p.is<HashJoin>()) {
    auto children = plan_children(p);
    const std::set<std::string> left = bound_by(*children[0]);
    const std::set<std::string> right = bound_by(*children[1]);
    for (Conjunct& c : pending) {
      const bool l = touches(c, left);
      const bool rt = touches(c, right);
      (l && !rt ? r.below[0] : rt && !l ? r.below[1] : r.above).push_back(std::move(c));
    }
  } else if (p.is<HashSemiJoin>()) {
    std::set<std::string> left = bound_by(*p.as<HashSemiJoin>().left_);
    for (Conjunct& c : pending) (all_within(c.names, left) ? r.below[0] : r.above).push_back(std::move(c));
  } else if (p.is<SemiApply>()) {
    r.below[0] = std::move(pending);
  } else {
    // TopN, Distinct, Apply, the write operators, Foreach and the leaves keep everything above.
    r.above = std::move(pending);
  }
  return r;
}

}  // namespace

LogicalPlan push_down_filters(LogicalPlan plan, std::vector<Expr> pending) {
  std::vector<Task> stack;
  {
    Task first{&plan, {}};
    for (Expr& e : pending) {
      std::set<std::string> names = mentioned_names(e);
      first.pending.push_back(Conjunct{std::move(e), std::move(names)});
    }
    stack.push_back(std::move(first));
  }
  std::size_t step = 0;
  while (!stack.empty()) {
    Task task = std::move(stack.back());
    stack.pop_back();
    LogicalPlan* p = task.slot;
    if (planning_should_stop(++step)) {
      // Every conjunct on its way down stays where it has got to, above a subplan of its own.
      stack.push_back(std::move(task));
      for (Task& t : stack) {
        if (auto residual = conjoin_pending(std::move(t.pending))) {
          LogicalPlan inner = std::move(*t.slot);
          *t.slot = LogicalPlan(Filter{std::move(*residual), std::move(inner)});
        }
      }
      break;
    }
    // A Filter dissolves: its conjuncts follow those that reached it from above.
    while (p->is<Filter>()) {
      add_conjuncts(p->as<Filter>().predicate_, task.pending);
      LogicalPlan input = std::move(*p->as<Filter>().input_);
      *p = std::move(input);
    }
    Routing r;
    if (p->is<NodeScan>()) {
      NodeScan& scan = p->as<NodeScan>();
      for (Conjunct& c : task.pending) {
        if (auto pred = to_scan_predicate(c.expr, scan.alias_)) {
          scan.predicates_.push_back(std::move(*pred));
        } else {
          r.above.push_back(std::move(c));
        }
      }
    } else {
      r = route(*p, std::move(task.pending));
    }
    LogicalPlan* op = p;
    if (auto residual = conjoin_pending(std::move(r.above))) {
      LogicalPlan inner = std::move(*p);
      *p = LogicalPlan(Filter{std::move(*residual), std::move(inner)});
      op = p->as<Filter>().input_.get();
    }
    std::vector<LogicalPlan*> children = pushdown_children(*op);
    for (std::size_t i = children.size(); i-- > 0;) stack.push_back(Task{children[i], std::move(r.below[i])});
  }
  return plan;
}

}  // namespace korvel::plan
