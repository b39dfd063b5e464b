// Lookup starts: once the filters have moved down, a pattern starts at the node an equality names.
// A conjunct `n._id = v`, `id(n) = v` or, on an indexed or unique property, `n.p = v`, where v is
// known before n (a literal, a parameter, a value of the rows before), turns the scan of n into a
// lookup: alone, beside an Argument, beside a product's other side when that side is small next to
// the label, or at the end of a chain of hops, which is then walked back from the looked-up node.
// A chain that ends in a node the rows already hold is walked back from that node in the same way.
//
// The lookup keeps the test's answers: by id it finds only the node whose id text the value is
// (NodeById::compares_id_text_), by property it compares as the filter does. Every other test of
// the rows the scan gave now meets fewer rows, so each must be one that cannot fail: an error the
// scan's rows would have raised must not vanish.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/cypher/binary_op_kinds.h"
#include "korvel/cypher/clause.h"
#include "korvel/plan/cardinality.h"
#include "korvel/plan/chain_walk.h"
#include "korvel/plan/identity_key.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::plan {
namespace {

using cypher::Span;

// A per-row lookup costs about this many rows of a label scan; a product's other side takes the
// lookup only while its rows, so weighted, stay below the label's.
constexpr double kLookupCostInScanRows = 20.0;

// An equality of one conjunct that a lookup of `alias` can answer.
struct LookupKey {
  std::size_t conjunct = 0;
  std::optional<std::string> property;  // absent: the node's id
  bool equality_index = false;
  Expr value;
};

std::set<std::string> names_in(const Expr& e) {
  std::set<std::string> names;
  expr_variables(e, names);
  return names;
}

bool within(const std::set<std::string>& names, const std::set<std::string>& allowed) {
  for (const std::string& n : names) {
    if (!allowed.contains(n)) return false;
  }
  return true;
}

// The variables the rows of `plan` hold as nodes (or null), as far as its operators show:
// scanned, looked up or expanded to, passed through filters, products, joins, subqueries and
// projections; an Argument's names are nodes where `outer` says so. A name some operator may give another value is left out.
std::set<std::string> node_variables(const LogicalPlan& plan, const std::set<std::string>& outer, int depth = 0) {
  // Projections nest one call each; past this many the answer is "none known".
  constexpr int kDeepestProjection = 32;
  std::set<std::string> nodes;
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan& p = *stack.back();
    stack.pop_back();
    if (const auto* scan = std::get_if<NodeScan>(&p.node_)) {
      nodes.insert(scan->alias_);
    } else if (const auto* byid = std::get_if<NodeById>(&p.node_)) {
      nodes.insert(byid->alias_);
      stack.push_back(byid->input_.get());
    } else if (const auto* byvalue = std::get_if<NodeByPropertyValue>(&p.node_)) {
      nodes.insert(byvalue->alias_);
      stack.push_back(byvalue->input_.get());
    } else if (const auto* expand = std::get_if<Expand>(&p.node_)) {
      nodes.insert(expand->target_);
      stack.push_back(expand->input_.get());
    } else if (const auto* filter = std::get_if<Filter>(&p.node_)) {
      stack.push_back(filter->input_.get());
    } else if (const auto* unwind = std::get_if<Unwind>(&p.node_)) {
      stack.push_back(unwind->input_.get());
    } else if (const auto* cross = std::get_if<CrossProduct>(&p.node_)) {
      stack.push_back(cross->left_.get());
      stack.push_back(cross->right_.get());
    } else if (const auto* join = std::get_if<HashJoin>(&p.node_)) {
      stack.push_back(join->left_.get());
      stack.push_back(join->right_.get());
    } else if (const auto* apply = std::get_if<Apply>(&p.node_)) {
      stack.push_back(apply->input_.get());
      if (!apply->unit_) stack.push_back(apply->subplan_.get());
    } else if (const auto* semi = std::get_if<SemiApply>(&p.node_)) {
      stack.push_back(semi->input_.get());
    } else if (const auto* project = std::get_if<Project>(&p.node_)) {
      // A projection passes a node on under its own name or another (`WITH p`, `WITH p AS q`).
      if (depth >= kDeepestProjection) continue;
      const std::set<std::string> below = node_variables(*project->input_, outer, depth + 1);
      if (!project->projected_only_) {
        for (const std::string& name : below) {
          if (std::none_of(project->items_.begin(), project->items_.end(),
                           [&](const ProjectItem& item) { return item.name_ == name; })) {
            nodes.insert(name);
          }
        }
      }
      for (const ProjectItem& item : project->items_) {
        const auto* variable = std::get_if<Expr::Variable>(&item.expr_.node);
        if (variable != nullptr && below.contains(variable->identifier.name)) nodes.insert(item.name_);
      }
    } else if (const auto* argument = std::get_if<Argument>(&p.node_)) {
      for (const std::string& name : argument->variables_) {
        if (outer.contains(name)) nodes.insert(name);
      }
    }
  }
  return nodes;
}

// The first conjunct that is an equality a lookup of `alias` answers, with a value that reads
// only `known` names.
std::optional<LookupKey> find_lookup_key(const std::vector<Expr>& conjuncts, const std::string& alias,
                                         const std::optional<std::string>& label, const std::set<std::string>& known,
                                         const StatisticsCatalogue& catalogue) {
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    if (auto eq = find_property_equality(conjuncts[i], alias)) {
      if (!within(names_in(eq->second), known)) continue;
      if (eq->first == kIdentityKey) return LookupKey{i, std::nullopt, false, std::move(eq->second)};
      const LabelStatistics* stats = label ? lookup_label_statistics(catalogue, *label) : nullptr;
      const PropertyStatistics* prop = stats ? lookup_property_statistics(*stats, eq->first) : nullptr;
      if (prop != nullptr && (prop->indexed_ || prop->unique_)) {
        return LookupKey{i, eq->first, prop->indexed_ && !prop->unique_, std::move(eq->second)};
      }
      continue;
    }
    // id(n) and elementId(n) are the same text as n._id.
    if (auto id = find_id_equality(conjuncts[i], alias); id && within(names_in(*id), known)) {
      return LookupKey{i, std::nullopt, false, std::move(*id)};
    }
  }
  return std::nullopt;
}

std::vector<Expr> without(std::vector<Expr> conjuncts, std::size_t position) {
  conjuncts.erase(conjuncts.begin() + static_cast<std::ptrdiff_t>(position));
  return conjuncts;
}

LogicalPlan lookup_of(const std::string& alias, const std::optional<std::string>& label, LookupKey key,
                      LogicalPlan input, std::optional<std::vector<std::string>> properties) {
  if (!key.property) {
    NodeById lookup{alias, label, std::move(key.value), std::move(input), std::move(properties)};
    lookup.compares_id_text_ = true;
    return LogicalPlan(std::move(lookup));
  }
  return LogicalPlan(NodeByPropertyValue{*label, alias, std::move(*key.property), std::move(key.value),
                                         std::move(input), key.equality_index});
}

// The nodes the scan reads, as far as the statistics know; none where they know nothing of the
// label (nodes not flushed yet), which leaves the lookup, whose cost does not grow with the label.
std::optional<double> label_rows(const NodeScan& scan, const StatisticsCatalogue& catalogue) {
  if (!scan.label_) {
    if (catalogue.total_nodes_ == 0) return std::nullopt;
    return static_cast<double>(catalogue.total_nodes_);
  }
  const LabelStatistics* stats = lookup_label_statistics(catalogue, *scan.label_);
  if (stats == nullptr) return std::nullopt;
  return static_cast<double>(stats->node_count_);
}

// A filter over a scan, or over a product of a scan with other rows: the scan becomes a lookup
// per row of the other side (none: once).
std::optional<LogicalPlan> lookup_instead_of_scan(const Filter& filter, NodeScan& scan, LogicalPlan* other,
                                                  const StatisticsCatalogue& catalogue,
                                                  const std::set<std::string>& given) {
  std::set<std::string> known;
  if (other != nullptr) bound_variables(*other, known);
  if (known.contains(scan.alias_)) return std::nullopt;
  std::vector<Expr> conjuncts;
  split_conjuncts(filter.predicate_, conjuncts);
  auto key = find_lookup_key(conjuncts, scan.alias_, scan.label_, known, catalogue);
  if (!key) return std::nullopt;
  std::vector<Expr> rest = without(std::move(conjuncts), key->conjunct);
  if (!all_cannot_fail(rest, {scan.alias_}, given)) return std::nullopt;
  if (other != nullptr && !other->is<Argument>()) {
    const std::optional<double> scanned = label_rows(scan, catalogue);
    if (scanned && estimate_cardinality(*other, catalogue).rows_ * kLookupCostInScanRows > *scanned) {
      return std::nullopt;
    }
  }
  add_scan_tests(scan, rest);
  LogicalPlan input = other != nullptr ? std::move(*other) : LogicalPlan(Empty{});
  return filtered(lookup_of(scan.alias_, scan.label_, std::move(*key), std::move(input), scan.properties_),
                  std::move(rest));
}

std::optional<LogicalPlan> lookup_instead_of_scan(Filter& filter, const StatisticsCatalogue& catalogue,
                                                  const std::set<std::string>& given) {
  if (filter.input_->is<NodeScan>()) {
    return lookup_instead_of_scan(filter, filter.input_->as<NodeScan>(), nullptr, catalogue, given);
  }
  if (!filter.input_->is<CrossProduct>()) return std::nullopt;
  CrossProduct& cross = filter.input_->as<CrossProduct>();
  std::optional<LogicalPlan> lookup;
  if (cross.right_->is<NodeScan>()) {
    lookup = lookup_instead_of_scan(filter, cross.right_->as<NodeScan>(), cross.left_.get(), catalogue, given);
  }
  if (!lookup && cross.left_->is<NodeScan>()) {
    lookup = lookup_instead_of_scan(filter, cross.left_->as<NodeScan>(), cross.right_.get(), catalogue, given);
  }
  return lookup;
}

// A filter over a chain of hops from a scan, testing the chain's last node: the chain starts at
// that node's lookup instead and walks back to the scanned one. Every test of the chain goes
// above it, where the next round's pushdown places it again.
std::optional<LogicalPlan> lookup_at_chain_end(Filter& filter, const StatisticsCatalogue& catalogue,
                                               const std::set<std::string>& given) {
  if (!filter.input_->is<Expand>()) return std::nullopt;
  Chain chain;
  const NodeScan* scan = chain_from_scan(filter.input_.get(), chain);
  if (scan == nullptr) return std::nullopt;
  const Expand& last = *chain.hops.front();
  std::vector<Expr> conjuncts;
  split_conjuncts(filter.predicate_, conjuncts);
  const std::optional<std::string> last_label =
      last.target_labels_.empty() ? std::nullopt : std::optional<std::string>(last.target_labels_.front());
  auto key = find_lookup_key(conjuncts, last.target_, last_label, {}, catalogue);
  // The value is met only by the chain's rows; a value that may fail would fail here without them.
  if (!key || !cannot_fail(key->value, {}, given)) return std::nullopt;
  std::vector<Expr> rest = without(std::move(conjuncts), key->conjunct);
  for (Expr& t : chain.tests) rest.push_back(std::move(t));
  if (!all_cannot_fail(rest, chain.elements, given)) return std::nullopt;
  add_scan_tests(*scan, rest);
  add_other_label_tests(last, rest);

  LogicalPlan lookup =
      lookup_of(last.target_, last_label, std::move(*key), LogicalPlan(Empty{}), last.target_properties_);
  return filtered(walked_back(std::move(lookup), chain.hops, *scan), std::move(rest));
}

// A hop into a node the rows already hold, at the top of a chain of hops from a scan that sits
// beside those rows in a product (`MATCH (f:L)-[:R]->(p)` with p bound, as an OPTIONAL MATCH per
// row of an UNWIND gives): the chain starts at the bound node instead and walks back to the
// scanned one, so each row expands from its node rather than scanning the label. The tests of the
// chain go above it and meet fewer rows, so each must be one that cannot fail.
std::optional<LogicalPlan> walk_back_from_bound_end(Expand& top, const std::set<std::string>& outer_nodes,
                                                    const std::set<std::string>& given) {
  if (!top.target_bound_ || top.optional_ || top.shortest_ != 0 || top.path_variable_ || top.var_length_) {
    return std::nullopt;
  }
  Chain chain;
  chain.hops.push_back(&top);
  if (top.edge_variable_) chain.elements.insert(*top.edge_variable_);
  LogicalPlan* at = collect_chain(top.input_.get(), chain);
  if (at == nullptr || !at->is<CrossProduct>()) return std::nullopt;
  const std::vector<const Expand*>& hops = chain.hops;
  std::set<std::string>& elements = chain.elements;
  CrossProduct& product = at->as<CrossProduct>();
  const std::string& first = hops.back()->source_;
  PlanChild* scanned = nullptr;
  PlanChild* rows = nullptr;
  if (product.right_->is<NodeScan>() && product.right_->as<NodeScan>().alias_ == first) {
    scanned = &product.right_;
    rows = &product.left_;
  } else if (product.left_->is<NodeScan>() && product.left_->as<NodeScan>().alias_ == first) {
    scanned = &product.left_;
    rows = &product.right_;
  } else {
    return std::nullopt;
  }
  // The bound end must be a node (or null) on every row: another value fails the hop into it, with
  // its own error, which the walk from it would give otherwise.
  std::set<std::string> bound;
  bound_variables(**rows, bound);
  if (!node_variables(**rows, outer_nodes).contains(top.target_) || bound.contains(first)) return std::nullopt;
  for (const Expand* hop : hops) {
    if (bound.contains(hop->target_) && hop != &top) return std::nullopt;
    if (hop->edge_variable_ && bound.contains(*hop->edge_variable_)) return std::nullopt;
  }
  const NodeScan& scan = (*scanned)->as<NodeScan>();
  elements.insert(scan.alias_);
  elements.insert(top.target_);
  std::vector<Expr> rest = std::move(chain.tests);
  add_scan_tests(scan, rest);
  if (!all_cannot_fail(rest, elements, given)) return std::nullopt;
  return filtered(walked_back(std::move(**rows), hops, scan), std::move(rest));
}

// A filter over a shortest path between two scanned nodes, testing the path's end by id with a
// constant: the test cannot fail, the search does not change the node and the product below only
// feeds the search, so the test moves onto the end's scan, where it becomes a lookup. Tests
// anywhere between would meet fewer rows, so the scan must sit right beside the product.
std::optional<LogicalPlan> test_shortest_path_end_first(Filter& filter, const StatisticsCatalogue& catalogue,
                                                        const std::set<std::string>& given) {
  if (!filter.input_->is<Expand>()) return std::nullopt;
  Expand& search = filter.input_->as<Expand>();
  if (search.shortest_ == 0 || !search.target_bound_ || search.optional_ || !search.input_->is<CrossProduct>()) {
    return std::nullopt;
  }
  if (search.var_length_ && (search.var_length_->min_parameter_ || search.var_length_->max_parameter_)) {
    return std::nullopt;
  }
  CrossProduct& ends = search.input_->as<CrossProduct>();
  PlanChild* end = nullptr;
  for (PlanChild* side : {&ends.left_, &ends.right_}) {
    if ((*side)->is<NodeScan>() && (*side)->as<NodeScan>().alias_ == search.target_) end = side;
  }
  if (end == nullptr) return std::nullopt;
  std::vector<Expr> conjuncts;
  split_conjuncts(filter.predicate_, conjuncts);
  std::vector<Expr> above;
  std::vector<Expr> below;
  for (Expr& c : conjuncts) {
    auto key = find_lookup_key({c}, search.target_, std::nullopt, {}, catalogue);
    (key && cannot_fail(key->value, {}, given) ? below : above).push_back(std::move(c));
  }
  if (below.empty()) return std::nullopt;
  LogicalPlan scan = std::move(**end);
  *end = filtered(std::move(scan), std::move(below));
  LogicalPlan moved = std::move(*filter.input_);
  return filtered(std::move(moved), std::move(above));
}

}  // namespace

LogicalPlan start_at_lookups(LogicalPlan plan, const StatisticsCatalogue& catalogue,
                             const std::set<std::string>& given_parameters) {
  // Each operator with the node variables its Arguments receive from the rows around it.
  std::vector<std::pair<LogicalPlan*, std::set<std::string>>> stack;
  stack.emplace_back(&plan, std::set<std::string>{});
  while (!stack.empty()) {
    auto [p, outer] = std::move(stack.back());
    stack.pop_back();
    if (p->is<Filter>()) {
      auto lookup = lookup_instead_of_scan(p->as<Filter>(), catalogue, given_parameters);
      if (!lookup) lookup = lookup_at_chain_end(p->as<Filter>(), catalogue, given_parameters);
      if (!lookup) lookup = test_shortest_path_end_first(p->as<Filter>(), catalogue, given_parameters);
      if (lookup) *p = std::move(*lookup);
    } else if (p->is<Expand>()) {
      if (auto walked = walk_back_from_bound_end(p->as<Expand>(), outer, given_parameters)) *p = std::move(*walked);
    }
    const LogicalPlan* feeding = nullptr;  // the rows a subplan runs for
    const LogicalPlan* subplan = nullptr;
    if (p->is<Apply>()) {
      feeding = p->as<Apply>().input_.get();
      subplan = p->as<Apply>().subplan_.get();
    } else if (p->is<SemiApply>()) {
      feeding = p->as<SemiApply>().input_.get();
      subplan = p->as<SemiApply>().subplan_.get();
    } else if (p->is<PatternList>()) {
      feeding = p->as<PatternList>().input_.get();
      subplan = p->as<PatternList>().subplan_.get();
    }
    for (LogicalPlan* child : entered_children(*p, SubplanPolicy::kEnter)) {
      if (child != subplan) {
        stack.emplace_back(child, p->is<Foreach>() ? std::set<std::string>{} : outer);
        continue;
      }
      std::set<std::string> inner = node_variables(*feeding, outer);
      inner.insert(outer.begin(), outer.end());
      stack.emplace_back(child, std::move(inner));
    }
  }
  return plan;
}

}  // namespace korvel::plan
