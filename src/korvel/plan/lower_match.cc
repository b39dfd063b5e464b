// MATCH and OPTIONAL MATCH, and WHERE.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "korvel/cypher/parser_state.h"
#include "korvel/plan/expr_walk_internal.h"
#include "korvel/plan/identity_key.h"
#include "korvel/plan/lower_internal.h"

namespace korvel::plan {

using cypher::Ident;
using cypher::NodePattern;
using cypher::PathPattern;
using cypher::PatternElement;
using cypher::RelPattern;

namespace {

// A MATCH clause whose relationship patterns would need more inequality tests than this is
// refused: the tests grow with the square of the number of relationships.
constexpr std::size_t kMaxUniquenessPairs = 10000;

// One text for all three places a spread can stand: the start node, a relationship and a target
// node.
constexpr std::string_view kParamsSpread =
    "$params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE";

// The literal's alternative is picked by position, so reordering the alternatives of LiteralValue
// would change or break what this builds.
Expr string_literal(const std::string& s, Span span) {
  return Expr(Expr::Literal{cypher::LiteralValue(std::in_place_index<2>, s)}, span);
}

// Builds `v.key = value`. The value is cloned because the pattern it comes from is const here and
// stays whole.
Expr property_equality(const std::string& v, const Ident& key, const Expr& value, Span span) {
  Expr access(Expr::Property{make_variable(v, span), key}, span);
  return Expr(Expr::Binary{cypher::BinaryOp::kEq, std::move(access), clone_expr(value)}, span);
}

// Builds a call of the label test function with the variable and the label's name as a string;
// every label test made in this file goes through it.
Expr label_eq_call(const std::string& v, const std::string& label, Span span) {
  std::vector<Expr> args;
  args.push_back(make_variable(v, span));
  args.push_back(string_literal(label, span));
  return Expr(Expr::FunctionCall{{Ident{std::string(cypher::kLabelTestFunction), span, false}},
                                 span, std::move(args), false},
              span);
}

// Needs at least one label, since the chain starts from labels[0]. It grows to the left: A, B, C
// gives `(A OR B) OR C`.
Expr label_disjunction_predicate(const std::string& v, const std::vector<Ident>& labels,
                                 Span span) {
  Expr acc = label_eq_call(v, labels[0].name, span);
  for (std::size_t i = 1; i < labels.size(); ++i) {
    acc = Expr(Expr::Binary{cypher::BinaryOp::kOr, std::move(acc), label_eq_call(v, labels[i].name, span)},
               span);
  }
  return acc;
}

LogicalPlan filter(LogicalPlan plan, Expr predicate) {
  return LogicalPlan(Filter{std::move(predicate), std::move(plan)});
}

// Labels tested by filters: all of them (with `from` 0) or those after the scan label.
LogicalPlan add_label_filters(LogicalPlan plan, const std::string& alias, const NodePattern& node,
                              std::size_t from) {
  if (node.any_label) {
    // Filters stacked on one another act as AND, so a disjunction cannot be split into one filter
    // per label. With two or more labels it is tested whole, whatever `from` says, because
    // lower_pattern gives the scan no label for a disjunction.
    if (node.labels.size() >= 2 || (from == 0 && !node.labels.empty())) {
      plan = filter(std::move(plan), node.labels.size() == 1
                                         ? label_eq_call(alias, node.labels[0].name, node.span)
                                         : label_disjunction_predicate(alias, node.labels, node.span));
    }
    return plan;
  }
  // Labels written as a conjunction get one filter each. For `(n:A:B)` over a scan of A, `from` is
  // 1 and only B is tested here.
  for (std::size_t i = from; i < node.labels.size(); ++i) {
    plan = filter(std::move(plan), label_eq_call(alias, node.labels[i].name, node.span));
  }
  return plan;
}

// An absent or Empty side adds nothing to the join, so the other side is returned alone; a cross
// product is built only when both sides are real plans. The existing plan stays on the left.
LogicalPlan join_with_plan(std::optional<LogicalPlan> plan, LogicalPlan scan) {
  if (!plan || plan->is<Empty>()) return scan;
  if (scan.is<Empty>()) return std::move(*plan);
  return LogicalPlan(CrossProduct{std::move(*plan), std::move(scan)});
}

// The two bounds are converted independently, each as a parameter name or a count, so `*$low..5`
// sets min_parameter_ to `low` and max_ to 5.
VarLength to_plan_length(const cypher::VarLength& v) {
  VarLength out;
  if (const auto* p = std::get_if<cypher::LengthParam>(&v.min)) {
    out.min_parameter_ = p->name;
  } else {
    out.min_ = std::get<cypher::LengthCount>(v.min).value;
  }
  if (const auto* p = std::get_if<cypher::LengthParam>(&v.max)) {
    out.max_parameter_ = p->name;
  } else {
    out.max_ = std::get<cypher::LengthCount>(v.max).value;
  }
  return out;
}

// Sets the path variable on the Expand at the top of `plan`, looking through filters.
void attach_path_variable(LogicalPlan& plan, const std::string& name) {
  // lower_pattern stacks its tests above the Expand it builds, so the Expand may lie under several
  // filters. If something else is found below them, the plan is left as it is.
  LogicalPlan* p = &plan;
  while (p->is<Filter>()) p = &*p->as<Filter>().input_;
  if (p->is<Expand>()) p->as<Expand>().path_variable_ = name;
}

// Sets the path variable of the Expand that binds the relationship `edge`.
void attach_segment(LogicalPlan& plan, const std::string& edge, const std::string& name) {
  // A path can hold several expansions at any depth, so the search is by relationship name, with
  // an explicit stack instead of recursion. It stops at the first Expand that matches, which
  // relies on each relationship of the pattern having its own name.
  std::vector<LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    LogicalPlan* p = stack.back();
    stack.pop_back();
    if (p->is<Expand>() && p->as<Expand>().edge_variable_ == edge) {
      p->as<Expand>().path_variable_ = name;
      return;
    }
    for (LogicalPlan* child : plan_children(*p)) stack.push_back(child);
  }
}

// An OPTIONAL MATCH that is one plain hop from a bound node, with nothing to test on the new
// elements but the labels of a new target (the expansion tests those itself, before it pads),
// runs as an optional expansion; any other shape runs as an optional apply.
bool plain_properties(const cypher::PatternProperties& p) { return std::holds_alternative<cypher::NoProperties>(p); }

// Anything that lower_pattern would test with a filter above or below the expansion is turned
// away. A filter above would drop the rows padded with null, and a filter on the start would drop
// input rows that OPTIONAL MATCH has to keep.
bool optional_hop_fits(const PathPattern& path, const BindingScope& scope) {
  if (path.variable || path.selector != cypher::ShortestPathKind::kPlain) return false;
  const PatternElement& e = path.element;
  if (e.steps.size() != 1) return false;
  const NodePattern& start = e.start;
  const RelPattern& rel = e.steps[0].relationship;
  const NodePattern& target = e.steps[0].node;
  const bool target_bound = target.variable && scope.contains(target.variable->name);
  // Labels on a new target go into the Expand itself. On a bound target they become filters above
  // it, and a disjunction is not handed to the Expand at all, so neither fits.
  const bool labels_fit = target.labels.empty() || (!target_bound && !target.any_label);
  return start.variable && scope.contains(start.variable->name) && start.labels.empty() &&
         plain_properties(start.properties) && !rel.length && plain_properties(rel.properties) &&
         !(rel.variable && scope.contains(rel.variable->name)) && labels_fit && plain_properties(target.properties);
}

// A WHERE would become a filter above the expansion and remove padded rows, so its presence alone
// rules this form out.
bool optional_expand_fits(const cypher::MatchClause& match, const BindingScope& scope) {
  return !match.where && match.patterns.size() == 1 && optional_hop_fits(match.patterns[0], scope);
}

// Whether `name` holds a node (or null) on every row of `plan`: a node pattern bound it and every
// projection since passed it on as it was. Expanding from what is not a node fails with a text of
// its own, which a hop taken the other way round must not change.
bool holds_node(const LogicalPlan& plan, const std::string& name) {
  // Only a bare variable of the same name counts as passed on. `WITH a AS b` gives an item `b`
  // whose expression is `a`, so the answer for `b` is false even when `a` is a node.
  auto passed_on = [&name](const Expr& e) {
    const auto* v = std::get_if<Expr::Variable>(&e.node);
    return v != nullptr && v->identifier.name == name;
  };
  // Walks down the input chain until an operator settles the question. False is the cautious
  // answer: the caller then keeps the slower subplan, so operators not handled here, joins and
  // applies among them, simply end the walk.
  const LogicalPlan* p = &plan;
  for (;;) {
    if (const auto* scan = std::get_if<NodeScan>(&p->node_)) return scan->alias_ == name;
    if (const auto* by_id = std::get_if<NodeById>(&p->node_)) {
      if (by_id->alias_ == name) return true;
      p = &*by_id->input_;
    } else if (const auto* by_value = std::get_if<NodeByPropertyValue>(&p->node_)) {
      if (by_value->alias_ == name) return true;
      p = &*by_value->input_;
    } else if (const auto* hop = std::get_if<Expand>(&p->node_)) {
      // With target_bound_ set, the hop only reuses a name bound further down, so the walk goes on
      // below it to find what bound it.
      if (hop->target_ == name && !hop->target_bound_) return true;
      if (hop->edge_variable_ == name || hop->path_variable_ == name) return false;
      p = &*hop->input_;
    } else if (const auto* f = std::get_if<Filter>(&p->node_)) {
      p = &*f->input_;
    } else if (const auto* top = std::get_if<TopN>(&p->node_)) {
      p = &*top->input_;
    } else if (const auto* d = std::get_if<Distinct>(&p->node_)) {
      p = &*d->input_;
    } else if (const auto* project = std::get_if<Project>(&p->node_)) {
      const auto item = std::ranges::find(project->items_, name, &ProjectItem::name_);
      // A name without an item of its own survives only if the projection keeps other columns,
      // that is, if projected_only_ is false. A name with an item must be passed on unchanged.
      if (item == project->items_.end() ? project->projected_only_ : !passed_on(item->expr_)) return false;
      p = &*project->input_;
    } else if (const auto* agg = std::get_if<Aggregate>(&p->node_)) {
      const auto key = std::ranges::find(agg->group_keys_, name, &GroupKey::name_);
      // Past an aggregation only the grouping keys can still be the original value; a name found
      // elsewhere, such as an aggregate's result, does not hold a passed-on node.
      if (key == agg->group_keys_.end() || !passed_on(key->expr_)) return false;
      p = &*agg->input_;
    } else {
      return false;
    }
  }
}

// `(b)<-[r]-(a)` for an OPTIONAL MATCH `(a)-[r]->(b)` whose far end `b` is the bound one: the same
// matches, found by an optional expansion from `b` instead of a subplan run for every row.
std::optional<PathPattern> reversed_optional_hop(const cypher::MatchClause& match, const BindingScope& scope,
                                                 const std::optional<LogicalPlan>& input) {
  // Without an input plan there is nothing in which holds_node could find the bound end.
  if (!input || match.where || match.patterns.size() != 1) return std::nullopt;
  const PathPattern& path = match.patterns[0];
  if (path.element.steps.size() != 1) return std::nullopt;
  const NodePattern& start = path.element.start;
  const RelPattern& rel = path.element.steps[0].relationship;
  const NodePattern& target = path.element.steps[0].node;
  if (!plain_properties(start.properties) || !plain_properties(rel.properties) ||
      !plain_properties(target.properties)) {
    return std::nullopt;
  }
  // Copies all of a node but its properties, which were found to be absent just above.
  auto bare = [](const NodePattern& n) {
    NodePattern copy;
    copy.variable = n.variable;
    copy.labels = n.labels;
    copy.any_label = n.any_label;
    copy.span = n.span;
    return copy;
  };
  // The path variable, selector and length are carried over although a reversed hop may have none
  // of them: optional_hop_fits looks at them on the reversed pattern and refuses it.
  PathPattern reversed;
  reversed.variable = path.variable;
  reversed.selector = path.selector;
  reversed.span = path.span;
  reversed.element.span = path.element.span;
  reversed.element.start = bare(target);
  RelPattern back;
  back.variable = rel.variable;
  back.types = rel.types;
  back.length = rel.length;
  back.span = rel.span;
  // Swapping the ends means swapping the arrow too, or other relationships would match. A pattern
  // without a single direction reads the same from both ends and is kept.
  back.direction = rel.direction == cypher::Direction::kOutgoing   ? cypher::Direction::kIncoming
                   : rel.direction == cypher::Direction::kIncoming ? cypher::Direction::kOutgoing
                                                                    : rel.direction;
  reversed.element.steps.push_back(cypher::PatternStep{std::move(back), bare(start)});
  // The order of the two tests matters: optional_hop_fits returns true only if the start has a
  // variable, which the second test dereferences.
  if (!optional_hop_fits(reversed, scope) || !holds_node(*input, reversed.element.start.variable->name)) {
    return std::nullopt;
  }
  return reversed;
}

}  // namespace

// Conjunctions of the terms, each kept within the parser's height limit; further terms go into
// filters stacked above.
LogicalPlan stack_filters(LogicalPlan plan, std::vector<Expr> terms) {
  // Each round packs as many terms as fit into one left-deep AND chain and puts it in a filter
  // above the earlier ones, so the first terms end up lowest. An empty list returns the plan
  // unchanged, and a term that is too high by itself still gets its own filter.
  std::size_t i = 0;
  while (i < terms.size()) {
    std::size_t height = expr_height(terms[i]);
    Expr acc = std::move(terms[i++]);
    std::size_t count = 1;
    while (i < terms.size()) {
      const std::size_t next = std::max(height, expr_height(terms[i]));
      // A chain of n terms is at most the highest term plus n - 1 high, and adding this term makes
      // n equal to count + 1. If the limit were 5 and each term 2 high, the fourth term would give
      // 2 + 3 = 5 and fit, while the fifth would give 6 and start a new filter.
      if (next + count > cypher::kMaxExpressionHeight) break;
      const Span span = join_spans(acc.span, terms[i].span);
      acc = Expr(Expr::Binary{cypher::BinaryOp::kAnd, std::move(acc), std::move(terms[i++])}, span);
      height = next;
      ++count;
    }
    plan = filter(std::move(plan), std::move(acc));
  }
  return plan;
}

// Builds the plan from the bottom up: an operator for the start node unless it is bound, then one
// Expand for each step, with the tests for each element right above the operator that binds it.
// `previous` carries the name each hop starts from. Names enter `scope` as they are bound, so a
// later element can refer back to an earlier one. `shortest` is 0 for a plain pattern and is
// passed on to every Expand.
LowerResult<LogicalPlan> Lowerer::lower_pattern(const PatternElement& part,
                                                std::optional<LogicalPlan> plan, bool optional,
                                                std::uint8_t shortest, BindingScope& scope) {
  const NodePattern& start = part.start;
  std::string previous;
  if (const auto* param = std::get_if<cypher::PropertiesParam>(&start.properties)) {
    return lower_error(LowerErrorKind::kUnsupportedFeature, std::string(kParamsSpread), param->span);
  }
  const auto* start_map = std::get_if<cypher::PropertiesMap>(&start.properties);
  if (start.variable && scope.contains(start.variable->name)) {
    // A bound start adds no operator; what the pattern writes on it is tested on each row.
    previous = start.variable->name;
    // With no plan below, no operator would supply the bound name, so an Argument brings it in.
    if (!plan) plan = LogicalPlan(Argument{{previous}});
    if (start_map != nullptr) {
      for (const Expr::MapEntry& entry : start_map->entries) {
        plan = filter(std::move(*plan), property_equality(previous, entry.key, *entry.value, start.span));
      }
    }
    // No scan has checked any label of a bound node, so testing starts at label 0.
    plan = add_label_filters(std::move(*plan), previous, start, 0);
  } else {
    std::optional<std::string> scan_label;
    // The scan can take one label, and only where every match must have it. `(n:A:B)` scans A and
    // filters on B, while `(n:A|B)` scans without a label and filters on the disjunction.
    if (!start.labels.empty() && !start.any_label) scan_label = start.labels[0].name;
    previous = start.variable ? start.variable->name : fresh_anon_name(scope);
    scope.insert(previous);
    const Expr::MapEntry* id_entry = nullptr;
    if (start_map != nullptr) {
      for (const Expr::MapEntry& entry : start_map->entries) {
        if (entry.key.name == kIdentityKey) {
          id_entry = &entry;
          break;
        }
      }
    }
    // An identity key in the map replaces the scan by a lookup, which needs a label to look under.
    // The first such entry supplies the value.
    if (id_entry != nullptr) {
      if (!scan_label) {
        return lower_error(LowerErrorKind::kUnsupportedFeature,
                           "_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)",
                           start.span);
      }
      // Unlike a scan, the lookup takes the plan so far as its own input, so no cross product is
      // needed; at the start of a query that input is Empty.
      LogicalPlan input = plan ? std::move(*plan) : LogicalPlan(Empty{});
      plan = LogicalPlan(NodeById{previous, scan_label, clone_expr(*id_entry->value), std::move(input)});
    } else {
      plan = join_with_plan(std::move(plan), LogicalPlan(NodeScan{previous, {}, scan_label, std::nullopt}));
    }
    if (start_map != nullptr) {
      for (const Expr::MapEntry& entry : start_map->entries) {
        // The lookup has already used this key, so it gets no filter.
        if (id_entry != nullptr && entry.key.name == kIdentityKey) continue;
        plan = filter(std::move(*plan), property_equality(previous, entry.key, *entry.value, start.span));
      }
    }
    // Starts after the first label, which the scan or lookup above has taken care of.
    plan = add_label_filters(std::move(*plan), previous, start, 1);
  }

  for (const cypher::PatternStep& step : part.steps) {
    const RelPattern& rel = step.relationship;
    const NodePattern& node = step.node;
    // Stays absent when the pattern names no type, which keeps that case apart from a list of
    // types.
    std::optional<std::vector<std::string>> edge_types;
    if (!rel.types.empty()) {
      edge_types.emplace();
      // `[:T|T]` reads T once.
      for (const Ident& t : rel.types) {
        if (std::find(edge_types->begin(), edge_types->end(), t.name) == edge_types->end()) {
          edge_types->push_back(t.name);
        }
      }
    }
    std::optional<std::string> edge_variable;
    if (rel.variable) {
      // A variable-length relationship's variable holds the list of the path's relationships.
      const bool taken = rel.length ? scope.insert(rel.variable->name) : scope.insert_relationship(rel.variable->name);
      // Both inserts report true when the name was already there, so one call binds the name and
      // detects the clash. lower_parts has by now replaced names rebound from earlier clauses, so
      // this catches a name repeated within the clause, as in `(a)-[r]->(b)-[r]->(c)`.
      if (taken) {
        return lower_error(LowerErrorKind::kDoubleBinding,
                           fmt::format("binding `{}` is already in scope", rel.variable->name),
                           rel.span);
      }
      edge_variable = rel.variable->name;
    }
    const std::string target = node.variable ? node.variable->name : fresh_anon_name(scope);
    // This must be read before the insert below, after which every target would look bound. In
    // `(a)-->(a)` the start has put `a` in scope, so the hop is planned as one that closes on a
    // known node.
    const bool target_bound = scope.contains(target);
    std::vector<Expr> label_tests;
    if (!target_bound) scope.insert(target);
    std::vector<std::string> target_labels;
    if (target_bound) {
      // An already bound node is not looked up again; its labels are tested on the row.
      if (!node.any_label) {
        for (const Ident& l : node.labels) label_tests.push_back(label_eq_call(target, l.name, node.span));
      }
    } else if (node.any_label) {
      // The disjunction could only be tested by a filter above the expansion, where it would also
      // drop the padded rows.
      if (optional) {
        return lower_error(LowerErrorKind::kUnsupportedFeature,
                           "a `|` label disjunction on the target of an OPTIONAL MATCH is not "
                           "supported yet",
                           node.span);
      }
    } else {
      // Labels of a new target travel inside the Expand, which can test them before it pads a row
      // for an optional hop.
      for (const Ident& l : node.labels) target_labels.push_back(l.name);
    }
    std::optional<VarLength> var_length;
    if (rel.length) var_length = to_plan_length(*rel.length);
    // The path variable is left empty here; lower_path fills it in afterwards through
    // attach_path_variable or attach_segment where one is needed.
    plan = LogicalPlan(Expand{previous, target, std::move(target_labels), std::move(edge_types),
                              edge_variable, std::nullopt, var_length, std::move(*plan), optional,
                              target_bound, rel.direction, shortest});
    for (Expr& test : label_tests) plan = filter(std::move(*plan), std::move(test));

    // Relationship property maps: on a variable-length relationship every relationship of the
    // path must match.
    if (const auto* param = std::get_if<cypher::PropertiesParam>(&rel.properties)) {
      return lower_error(LowerErrorKind::kUnsupportedFeature, std::string(kParamsSpread), param->span);
    }
    if (const auto* map = std::get_if<cypher::PropertiesMap>(&rel.properties)) {
      for (const Expr::MapEntry& entry : map->entries) {
        if (!rel.length) {
          // `edge_variable` is set here even if the query gave no name, because lower_parts names
          // every relationship that carries a property map.
          plan = filter(std::move(*plan), property_equality(*edge_variable, entry.key, *entry.value, rel.span));
          continue;
        }
        std::uint64_t n = 0;
        // The element name must be a fresh one: it is visible inside the test, and a name in use
        // could capture a variable that the property's value refers to. For `[r*1..3 {k: 1}]` the
        // filter reads `all(each IN r WHERE each.k = 1)`.
        const std::string each = names_.fresh("__anon", n, &scope);
        Expr test = property_equality(each, entry.key, *entry.value, rel.span);
        plan = filter(std::move(*plan),
                      Expr(Expr::ListQuantifier{cypher::Quantifier::kAll, Ident{each, rel.span, false},
                                                make_variable(*edge_variable, rel.span), std::move(test)},
                           rel.span));
      }
    }
    // An optional hop arrives here without target properties, as optional_hop_fits admits none; a
    // filter for them would remove padded rows.
    if (!optional) {
      if (const auto* param = std::get_if<cypher::PropertiesParam>(&node.properties)) {
        return lower_error(LowerErrorKind::kUnsupportedFeature, std::string(kParamsSpread), param->span);
      }
      if (const auto* map = std::get_if<cypher::PropertiesMap>(&node.properties)) {
        for (const Expr::MapEntry& entry : map->entries) {
          plan = filter(std::move(*plan), property_equality(target, entry.key, *entry.value, node.span));
        }
      }
      if (node.any_label && node.labels.size() >= 2) {
        plan = filter(std::move(*plan), label_disjunction_predicate(target, node.labels, node.span));
      }
    }
    // The next hop starts from the node this one reached.
    previous = target;
  }
  return std::move(*plan);
}

// A plain path without a variable goes straight to lower_pattern. With a variable, the pattern is
// lowered first and the path value is then assembled by a projection over it. The shortest forms
// take neither route: they bind both ends first and let a single Expand do the search and fill the
// path variable.
LowerResult<LogicalPlan> Lowerer::lower_path(const PathPattern& path, std::optional<LogicalPlan> plan,
                                             bool optional, BindingScope& scope) {
  const PatternElement& e = path.element;
  if (path.selector == cypher::ShortestPathKind::kPlain) {
    if (!path.variable) return lower_pattern(e, std::move(plan), optional, 0, scope);
    // Works on a copy in which every element gets a name, since the `__path` call below has to
    // refer to each node and relationship.
    PatternElement named = e;
    auto name = [&](std::optional<Ident>& v, Span span) {
      if (!v) v = Ident{names_.fresh(" anon", scope.anon_counter_, &scope), span, false};
    };
    name(named.start.variable, named.start.span);
    for (cypher::PatternStep& step : named.steps) {
      name(step.relationship.variable, step.relationship.span);
      name(step.node.variable, step.node.span);
    }
    KORVEL_ASSIGN_OR_RETURN(LogicalPlan lowered, lower_pattern(named, std::move(plan), optional, 0, scope));
    // The path's name is bound after its pattern, so a clash with one of the pattern's own
    // elements is caught as well: `p = (p)-->(b)` is refused.
    if (scope.insert(path.variable->name)) {
      return lower_error(LowerErrorKind::kDoubleBinding,
                         fmt::format("binding `{}` is already in scope", path.variable->name),
                         path.variable->span);
    }
    const Span span = path.variable->span;
    // The arguments alternate between nodes and relationships, beginning with the start: `p =
    // (a)-[r]->(b)-[s]->(c)` becomes `__path(a, r, b, s, c)`. If `s` had a length, its place would
    // be taken by the generated segment name.
    std::vector<Expr> args;
    args.push_back(make_variable(named.start.variable->name, span));
    for (const cypher::PatternStep& step : named.steps) {
      if (step.relationship.length) {
        // A variable-length step hands `__path` its own stretch of the path, which ends at the
        // step's node; the node is still listed so that every step has two arguments.
        const std::string segment = names_.fresh(" anon", scope.anon_counter_, &scope);
        // The segment is a column of the plan like any other, so it is entered in the scope, where
        // later generated names will avoid it.
        scope.insert(segment);
        attach_segment(lowered, step.relationship.variable->name, segment);
        args.push_back(make_variable(segment, span));
      } else {
        args.push_back(make_variable(step.relationship.variable->name, span));
      }
      args.push_back(make_variable(step.node.variable->name, span));
    }
    Expr call(Expr::FunctionCall{{Ident{"__path", span, false}}, span, std::move(args), false}, span);
    std::vector<ProjectItem> items;
    items.push_back(ProjectItem{path.variable->name, std::move(call)});
    // The pattern's own names remain in `scope` next to the path's, so this projection has to add
    // a column to the rows and not replace them.
    return LogicalPlan(Project{std::move(items), std::move(lowered), false, false});
  }

  if (!path.variable) {
    return lower_error(LowerErrorKind::kUnsupportedFeature,
                       "shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = "
                       "shortestPath(...)`)",
                       path.span);
  }
  if (e.steps.size() != 1) {
    return lower_error(LowerErrorKind::kUnsupportedFeature,
                       "shortestPath accepts a single relationship hop; split multi-leg paths "
                       "across separate MATCH clauses",
                       path.span);
  }
  const RelPattern& rel = e.steps[0].relationship;
  // Null covers three cases: no length at all, a length whose upper bound is a parameter, and
  // neither can be checked as finite here. A literal bound is then still compared with the marker
  // for an unbounded one.
  const auto* max_count = rel.length ? std::get_if<cypher::LengthCount>(&rel.length->max) : nullptr;
  if (max_count == nullptr || max_count->value == cypher::kUnboundedLength) {
    return lower_error(LowerErrorKind::kUnsupportedFeature,
                       "shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); "
                       "unbounded `*` is rejected",
                       rel.span);
  }
  // Only a name is demanded of each end at this point. The loop further down dereferences both
  // names and binds an end that is not yet in scope.
  if (!e.start.variable) {
    return lower_error(LowerErrorKind::kUnsupportedFeature,
                       "shortestPath source must reference a previously bound node (e.g. `MATCH "
                       "(a:Person ...) MATCH p = shortestPath((a)-[*..15]-(b))`)",
                       e.start.span);
  }
  if (!e.steps[0].node.variable) {
    return lower_error(LowerErrorKind::kUnsupportedFeature,
                       "shortestPath target must reference a previously bound node",
                       e.steps[0].node.span);
  }
  if (scope.insert(path.variable->name)) {
    return lower_error(LowerErrorKind::kDoubleBinding,
                       fmt::format("binding `{}` is already in scope", path.variable->name),
                       path.variable->span);
  }
  // Both endpoints are bound, with their labels and properties, before the search. A search whose
  // target is still open stops at the first node it reaches, and a filter on the target after it
  // would drop that path without looking for the one that reaches the wanted node.
  PatternElement search = e;
  // Each open end is lowered as a pattern of its own without steps, start first. With `a` bound,
  // `(a)-[*..5]-(b:City {name: 'X'})` first scans and filters `b`, then searches between two known
  // nodes. If both ends share one name, the second round finds it already bound.
  for (NodePattern* end : {&search.start, &search.steps[0].node}) {
    if (scope.contains(end->variable->name)) continue;
    const PatternElement alone{*end, {}, end->span};
    KORVEL_ASSIGN_OR_RETURN(LogicalPlan bound, lower_pattern(alone, std::move(plan), optional, 0, scope));
    plan = std::move(bound);
    // These were tested when the end was bound; left in place, lower_pattern would test them a
    // second time around the search. An end that was bound earlier skips this and keeps them, so
    // they are still tested.
    end->labels.clear();
    end->any_label = false;
    end->properties = cypher::NoProperties{};
  }
  // 1 stands for a single shortest path and 2 for all of them; plain patterns pass 0.
  const std::uint8_t shortest = path.selector == cypher::ShortestPathKind::kShortestPath ? 1 : 2;
  KORVEL_ASSIGN_OR_RETURN(LogicalPlan lowered, lower_pattern(search, std::move(plan), optional, shortest, scope));
  attach_path_variable(lowered, path.variable->name);
  return lowered;
}

// Rewrites a copy of the patterns until every relationship that needs a test has a name, lowers
// the paths in written order, then stacks the tests on top. The tests have to come last because
// they compare variables that different paths may bind.
LowerResult<LogicalPlan> Lowerer::lower_parts(const std::vector<PathPattern>& parts,
                                              std::optional<LogicalPlan> plan, bool optional,
                                              BindingScope& scope, Span span) {
  // `rels` points into this copy, so the names set below are seen both by lower_path and by the
  // tests at the end. Paths and steps must not be added or removed once the pointers are taken.
  std::vector<PathPattern> named = parts;
  // Relationship uniqueness: two relationship patterns of one clause never bind the same
  // relationship. Every pair whose types may overlap gets an inequality test, so both need names.
  std::vector<RelPattern*> rels;
  for (PathPattern& path : named) {
    // Shortest-path patterns take no part in the uniqueness tests, neither with each other nor
    // with plain patterns.
    if (path.selector != cypher::ShortestPathKind::kPlain) continue;
    for (cypher::PatternStep& step : path.element.steps) rels.push_back(&step.relationship);
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  {
    // Each relationship is paired with earlier ones that may share a type, found through an index
    // by type. For `[:A]`, `[]`, `[:A|B]`, `[:C]`, numbered from 0, the pairs are (0,1), (0,2),
    // (1,2) and (1,3); 0 and 3 have no type in common and need no test.
    std::vector<std::size_t> untyped;
    std::map<std::string, std::vector<std::size_t>> by_type;
    for (std::size_t j = 0; j < rels.size(); ++j) {
      std::vector<std::size_t> partners;
      if (rels[j]->types.empty()) {
        for (std::size_t i = 0; i < j; ++i) partners.push_back(i);
      } else {
        partners = untyped;
        for (const Ident& t : rels[j]->types) {
          auto it = by_type.find(t.name);
          if (it != by_type.end()) partners.insert(partners.end(), it->second.begin(), it->second.end());
        }
        // A partner that shares two types is found once under each, and `[:T|T]` enters itself
        // twice under T, so duplicates are removed to leave one test per pair.
        std::sort(partners.begin(), partners.end());
        partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
      }
      for (std::size_t i : partners) pairs.emplace_back(i, j);
      // Checked after every relationship, so the list stops growing soon after it passes the
      // limit. Without types, 141 relationships make 9870 pairs and pass, while 142 make 10011 and
      // are refused.
      if (pairs.size() > kMaxUniquenessPairs) {
        return lower_error(LowerErrorKind::kUnsupportedFeature,
                           fmt::format("a MATCH clause may hold at most {} pairs of relationship "
                                       "patterns that can match the same relationship",
                                       kMaxUniquenessPairs),
                           span);
      }
      if (rels[j]->types.empty()) {
        untyped.push_back(j);
      } else {
        for (const Ident& t : rels[j]->types) by_type[t.name].push_back(j);
      }
    }
  }
  std::vector<bool> needs_name(rels.size(), false);
  for (auto [i, j] : pairs) needs_name[i] = needs_name[j] = true;
  for (std::size_t k = 0; k < rels.size(); ++k) {
    // A name written in the query is kept; only unnamed relationships that occur in a pair get a
    // generated one.
    if (needs_name[k] && !rels[k]->variable) {
      rels[k]->variable = Ident{fresh_anon_name(scope), rels[k]->span, false};
    }
  }
  // A single-hop relationship variable bound to one relationship by an earlier clause means that
  // relationship: the pattern binds a fresh name, and a test keeps the rows where it is the same
  // relationship. A name bound to anything else (a node, a path, a value, a list of relationships)
  // cannot be bound again.
  std::vector<std::pair<std::string, std::string>> rebound;
  for (PathPattern& path : named) {
    for (cypher::PatternStep& step : path.element.steps) {
      RelPattern& rel = step.relationship;
      // Names generated just above are not in scope yet, so they pass by here and only names bound
      // by earlier clauses are rewritten.
      if (!rel.variable || !scope.contains(rel.variable->name)) continue;
      if (rel.length || !scope.holds_relationship(rel.variable->name)) {
        return lower_error(LowerErrorKind::kDoubleBinding,
                           fmt::format("binding `{}` is already in scope", rel.variable->name), rel.span);
      }
      std::string fresh = fresh_anon_name(scope);
      // The old name has to be saved before the next statement overwrites it. For `MATCH
      // (a)-[r]->(b) MATCH (c)-[r]->(d)` the second clause binds the fresh name and later tests
      // that it equals `r`.
      rebound.emplace_back(fresh, rel.variable->name);
      rel.variable = Ident{std::move(fresh), rel.variable->span, false};
    }
  }
  // A relationship property map is tested through the relationship's variable.
  for (PathPattern& path : named) {
    // This runs over shortest-path patterns too, as lower_pattern dereferences the variable
    // wherever it meets a property map.
    for (cypher::PatternStep& step : path.element.steps) {
      RelPattern& rel = step.relationship;
      if (std::holds_alternative<cypher::PropertiesMap>(rel.properties) && !rel.variable) {
        rel.variable = Ident{fresh_anon_name(scope), rel.span, false};
      }
    }
  }

  for (const PathPattern& path : named) {
    // All paths share one scope and each builds on the plan of those before it. In `(a)-->(b),
    // (b)-->(c)` the second path starts from the bound `b`, while a path with a new start is
    // joined by a cross product or looked up over that plan.
    KORVEL_ASSIGN_OR_RETURN(LogicalPlan next, lower_path(path, std::move(plan), optional, scope));
    plan = std::move(next);
  }

  std::vector<Expr> tests;
  for (const auto& [fresh, bound] : rebound) {
    tests.emplace_back(Expr::Binary{cypher::BinaryOp::kEq, make_variable(fresh, span), make_variable(bound, span)},
                       span);
  }
  // Both names are certain to be set, because every member of a pair was marked in needs_name. The
  // form of the test depends on how many of the two hold lists: two single relationships are
  // simply compared with `<>`.
  for (auto [i, j] : pairs) {
    const RelPattern& a = *rels[i];
    const RelPattern& b = *rels[j];
    const Span s = b.span;
    Expr va = make_variable(a.variable->name, s);
    Expr vb = make_variable(b.variable->name, s);
    if (!a.length && !b.length) {
      tests.emplace_back(Expr::Binary{cypher::BinaryOp::kNe, std::move(va), std::move(vb)}, s);
    } else if (!a.length || !b.length) {
      // A single relationship is not one of a variable-length path's relationships.
      Expr single = a.length ? std::move(vb) : std::move(va);
      Expr list = a.length ? std::move(va) : std::move(vb);
      Expr in(Expr::In{std::move(single), std::move(list)}, s);
      tests.emplace_back(Expr::Unary{cypher::UnaryOp::kNot, std::move(in)}, s);
    } else {
      // Two lists must have no relationship in common: `none(each IN a WHERE each IN b)`. The
      // fresh name keeps the element apart from both list variables.
      std::uint64_t n = 0;
      const std::string each = names_.fresh("__anon", n, &scope);
      Expr in(Expr::In{make_variable(each, s), std::move(vb)}, s);
      tests.emplace_back(Expr::ListQuantifier{cypher::Quantifier::kNone, Ident{each, s, false},
                                              std::move(va), std::move(in)},
                         s);
    }
  }
  // The plan is dereferenced, so either the caller passes one or `parts` holds at least one path
  // to create it.
  return stack_filters(std::move(*plan), std::move(tests));
}

LowerResult<LogicalPlan> Lowerer::lower_optional_apply(const cypher::MatchClause& match,
                                                       std::optional<LogicalPlan> plan,
                                                       BindingScope& scope, Span span) {
  // Of the names the clause mentions, those bound outside reach the subplan through its Argument;
  // if there are none, it starts from nothing.
  std::set<std::string> used;
  collect_match_names(match, used);
  std::optional<LogicalPlan> start = argument_for(used, scope);
  // Lowering works on a copy, so the caller's scope is untouched if a step below returns an error.
  BindingScope inner = scope;
  // Inside, the pattern is lowered as a plain MATCH, with `optional` false, because the Apply
  // built at the end does the padding.
  KORVEL_ASSIGN_OR_RETURN(LogicalPlan subplan,
                          lower_parts(match.patterns, std::move(start), false, inner, span));
  // The WHERE belongs to the subplan: a match that fails it counts as no match, and the outer row
  // is kept with nulls. Above the Apply it would drop the row.
  if (match.where) {
    KORVEL_TRY(check_bindings_in_scope(*match.where, inner));
    KORVEL_ASSIGN_OR_RETURN(subplan, lower_where(std::move(subplan), *match.where, inner));
  }
  // The names the pattern binds stay bound outside: null on rows the pattern does not match.
  scope = std::move(inner);
  LogicalPlan input = plan ? std::move(*plan) : LogicalPlan(Empty{});
  return LogicalPlan(Apply{std::move(input), std::move(subplan), true});
}

LowerResult<LogicalPlan> Lowerer::lower_match(const cypher::MatchClause& match,
                                              std::optional<LogicalPlan> plan, BindingScope& scope,
                                              Span span) {
  // The choices for an optional clause are tried in order: the hop as written, the hop taken from
  // its other end, and last a subplan for every row. The plan is only looked at while choosing and
  // is moved once the choice is made.
  if (match.optional && !optional_expand_fits(match, scope)) {
    if (std::optional<PathPattern> reversed = reversed_optional_hop(match, scope, plan)) {
      return lower_parts({std::move(*reversed)}, std::move(plan), true, scope, span);
    }
    return lower_optional_apply(match, std::move(plan), scope, span);
  }
  KORVEL_ASSIGN_OR_RETURN(LogicalPlan lowered,
                          lower_parts(match.patterns, std::move(plan), match.optional, scope, span));
  if (!match.where) return lowered;
  // The check comes after lowering so that the condition may use names this pattern binds. An
  // optional clause with a WHERE has already gone to lower_optional_apply.
  KORVEL_TRY(check_bindings_in_scope(*match.where, scope));
  return lower_where(std::move(lowered), *match.where, scope);
}

LowerResult<LogicalPlan> Lowerer::lower_where(LogicalPlan plan, const Expr& predicate,
                                              BindingScope& scope) {
  // The AND terms in written order, without recursion.
  std::vector<const Expr*> terms;
  // The right side is pushed first so that the left is popped first. `a AND (b AND c)` yields a,
  // b, c.
  std::vector<const Expr*> stack{&predicate};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    const auto* b = std::get_if<Expr::Binary>(&e->node);
    if (b != nullptr && b->op == cypher::BinaryOp::kAnd) {
      stack.push_back(&*b->right);
      stack.push_back(&*b->left);
    } else {
      terms.push_back(e);
    }
  }
  // Ordinary terms are held back until all semi-applies are in place and end up in filters above
  // them. `a.x = 1 AND EXISTS {...} AND b.y = 2` gives one semi-apply under a filter that joins
  // the two comparisons.
  std::vector<Expr> kept;
  for (const Expr* term : terms) {
    const Expr* inner = term;
    bool anti = false;
    // Only a NOT directly over the EXISTS form turns into an anti semi-apply. One that sits
    // deeper, as in `NOT (EXISTS {...} OR a.x = 1)`, is left to hoist_exists.
    if (const auto* u = std::get_if<Expr::Unary>(&term->node);
        u != nullptr && u->op == cypher::UnaryOp::kNot &&
        (u->operand->is<Expr::ExistsPattern>() || u->operand->is<Expr::ExistsSubquery>())) {
      inner = &*u->operand;
      anti = true;
    }
    if (!inner->is<Expr::ExistsPattern>() && !inner->is<Expr::ExistsSubquery>()) {
      // This may extend `plan` with columns the rewritten term reads, so the term is valid only
      // above the plan as it stands afterwards. Adding the filters at the very end ensures that.
      KORVEL_ASSIGN_OR_RETURN(Expr hoisted, hoist_exists(*term, plan, scope));
      kept.push_back(std::move(hoisted));
      continue;
    }
    // The subplan sees the scope as const, so names bound inside the EXISTS form do not become
    // visible to later terms or clauses.
    KORVEL_ASSIGN_OR_RETURN(LogicalPlan subplan, lower_form(*inner, scope));
    plan = LogicalPlan(SemiApply{std::move(plan), std::move(subplan), anti});
  }
  return stack_filters(std::move(plan), std::move(kept));
}

}  // namespace korvel::plan
