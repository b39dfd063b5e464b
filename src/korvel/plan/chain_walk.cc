/*
 * Takes a straight chain of hops and filters apart and rebuilds it from its other end.
 * chain_from_scan uses collect_chain to gather hops, tests and bound names down to a node scan,
 * and walked_back then stacks the reversed hops on a new start. The filters do not travel with the
 * hops: they are collected as loose tests, which filtered puts back on top. cannot_fail tells
 * whether a test is of a form that raises no error, which matters when it would run on other rows
 * than before.
 */
#include "korvel/plan/chain_walk.h"

#include <utility>

#include "korvel/cypher/binary_op_kinds.h"
#include "korvel/cypher/clause.h"
#include "korvel/plan/cardinality.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::plan {
namespace {

using cypher::Span;

bool is_label_test_of(const Expr::FunctionCall& call, const std::set<std::string>& elements) {
  // The target must be a variable the chain binds as a node or relationship and the label a
  // literal, so neither argument needs checking again by cannot_fail.
  if (call.name.size() != 1 || call.name[0].name != cypher::kLabelTestFunction || call.args.size() != 2) return false;
  const Expr& target = call.args[0];
  return target.is<Expr::Variable>() && elements.contains(target.as<Expr::Variable>().identifier.name) &&
         call.args[1].is<Expr::Literal>();
}

Direction reversed(Direction d) {
  switch (d) {
    case Direction::kOutgoing: return Direction::kIncoming;
    case Direction::kIncoming: return Direction::kOutgoing;
    case Direction::kBoth: break;
  }
  return Direction::kBoth;
}

// A hop the chain may walk the other way: plain, and giving the same relationships either way (a
// variable-length hop's list would come out reversed, so it may bind no variable).
bool reversible(const Expand& e) {
  if (e.optional_ || e.target_bound_ || e.shortest_ != 0 || e.path_variable_) return false;
  if (!e.var_length_) return true;
  return !e.edge_variable_ && !e.var_length_->min_parameter_ && !e.var_length_->max_parameter_;
}

// The test that `alias` carries `label`.
Expr label_test(const std::string& alias, const std::string& label) {
  std::vector<Expr> args;
  args.emplace_back(Expr::Variable{cypher::Ident{alias, Span{}, false}}, Span{});
  // Picks the literal's alternative by its index, so this line depends on the order of
  // alternatives in LiteralValue.
  args.emplace_back(Expr::Literal{cypher::LiteralValue(std::in_place_index<2>, label)}, Span{});
  return Expr(Expr::FunctionCall{{cypher::Ident{std::string(cypher::kLabelTestFunction), Span{}, false}}, Span{},
                                 std::move(args), false},
              Span{});
}

}  // namespace

// Walks from the top operator down, so hops[0] is the last hop of the pattern. For
// (a)-[r]->(b)-[s]->(c) the hops are s, then r. It returns the first operator that is neither a
// filter nor a hop, or null for a hop that does not fit; the chain is then partly filled and
// should be dropped. The hops point into the plan and are valid as long as it is.
LogicalPlan* collect_chain(LogicalPlan* at, Chain& chain) {
  while (true) {
    if (at->is<Filter>()) {
      split_conjuncts(at->as<Filter>().predicate_, chain.tests);
      at = at->as<Filter>().input_.get();
    } else if (at->is<Expand>()) {
      const Expand& e = at->as<Expand>();
      if (!reversible(e)) return nullptr;
      // A hop must end where the one above it starts. Otherwise the pattern branches, and
      // reversing it would not give a single line.
      if (!chain.hops.empty() && chain.hops.back()->source_ != e.target_) return nullptr;
      chain.hops.push_back(&e);
      chain.elements.insert(e.target_);
      if (e.edge_variable_ && !e.var_length_) chain.elements.insert(*e.edge_variable_);
      at = e.input_.get();
    } else {
      return at;
    }
  }
}

const NodeScan* chain_from_scan(LogicalPlan* top, Chain& chain) {
  const LogicalPlan* at = collect_chain(top, chain);
  if (at == nullptr || !at->is<NodeScan>() || chain.hops.empty()) return nullptr;
  const NodeScan& scan = at->as<NodeScan>();
  // The lowest hop has to start at the scanned node; if it starts elsewhere, the scan is not the
  // chain's end.
  if (chain.hops.back()->source_ != scan.alias_) return nullptr;
  chain.elements.insert(scan.alias_);
  return &scan;
}

void add_other_label_tests(const Expand& last, std::vector<Expr>& tests) {
  // Skips the first label, which is left to the operator that starts the new chain. Labels A, B
  // and C give tests for B and C, and a single label gives none.
  for (std::size_t i = 1; i < last.target_labels_.size(); ++i) {
    tests.push_back(label_test(last.target_, last.target_labels_[i]));
  }
}

LogicalPlan walked_back(LogicalPlan start, const std::vector<const Expand*>& hops, const NodeScan& scan) {
  LogicalPlan plan = std::move(start);
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const Expand& hop = *hops[i];
    Expand back;
    back.source_ = hop.target_;
    back.target_ = hop.source_;
    if (i + 1 == hops.size()) {
      if (scan.label_) back.target_labels_.push_back(*scan.label_);
      back.target_properties_ = scan.properties_;
    } else {
      // A reversed hop arrives at the node where the original began, whose labels and properties
      // are stored one hop further down, or on the scan for the last one. With hops s and r, the
      // reversed s reaches b and takes b's labels from r. The labels of hops[0]'s own target are
      // not carried over, so `start` and added tests must cover them.
      back.target_labels_ = hops[i + 1]->target_labels_;
      back.target_properties_ = hops[i + 1]->target_properties_;
    }
    back.edge_types_ = hop.edge_types_;
    back.edge_variable_ = hop.edge_variable_;
    back.var_length_ = hop.var_length_;
    back.direction_ = reversed(hop.direction_);
    back.input_ = std::move(plan);
    plan = LogicalPlan(std::move(back));
  }
  return plan;
}

// Accepts a fixed set of expression forms and refuses the rest, so a new kind of expression counts
// as able to fail until it is added here. A parameter passes if it is among those given, and a
// property if its target is one of the chain's elements. Operands go on a stack, so deep
// expressions need no recursion.
bool cannot_fail(const Expr& e, const std::set<std::string>& elements, const std::set<std::string>& given) {
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr& x = *stack.back();
    stack.pop_back();
    if (x.is<Expr::Literal>() || x.is<Expr::Variable>()) continue;
    if (const auto* param = std::get_if<Expr::Parameter>(&x.node)) {
      if (!given.contains(param->name)) return false;
      continue;
    }
    if (const auto* b = std::get_if<Expr::Binary>(&x.node)) {
      if (!cypher::never_fails(b->op)) return false;
      stack.push_back(&*b->left);
      stack.push_back(&*b->right);
      continue;
    }
    if (const auto* u = std::get_if<Expr::Unary>(&x.node)) {
      if (u->op != cypher::UnaryOp::kNot) return false;
      stack.push_back(&*u->operand);
      continue;
    }
    if (const auto* p = std::get_if<Expr::Property>(&x.node)) {
      if (!p->target->is<Expr::Variable>() || !elements.contains(p->target->as<Expr::Variable>().identifier.name)) {
        return false;
      }
      continue;
    }
    if (const auto* n = std::get_if<Expr::IsNull>(&x.node)) {
      stack.push_back(&*n->operand);
      continue;
    }
    if (const auto* call = std::get_if<Expr::FunctionCall>(&x.node); call && is_label_test_of(*call, elements)) continue;
    return false;
  }
  return true;
}

bool all_cannot_fail(const std::vector<Expr>& tests, const std::set<std::string>& elements,
                     const std::set<std::string>& given) {
  for (const Expr& t : tests) {
    if (!cannot_fail(t, elements, given)) return false;
  }
  return true;
}

LogicalPlan filtered(LogicalPlan plan, std::vector<Expr> tests) {
  // An empty list of tests has no conjunction, and the plan comes back without a filter. The plan
  // is moved within the branch alone, so it is still whole for the return below.
  if (auto predicate = conjoin(std::move(tests))) return LogicalPlan(Filter{std::move(*predicate), std::move(plan)});
  return plan;
}

void add_scan_tests(const NodeScan& scan, std::vector<Expr>& tests) {
  // walked_back does not copy the scan's predicates, so they have to be turned into tests here to
  // keep their effect once the scan is gone.
  for (const PropertyPredicate& p : scan.predicates_) tests.push_back(predicate_expr(scan.alias_, p));
}

}  // namespace korvel::plan
