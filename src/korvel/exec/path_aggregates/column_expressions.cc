/*
 * Answers four questions about an expression by looking at its syntax tree alone; no expression is
 * evaluated here. The two larger checks work by allowlist: each node kind they know passes if its
 * children pass, and a kind they don't list ends in false, so a new kind of expression is refused
 * until someone adds it. The functions don't call each other and keep no state. The one result
 * besides the booleans is the property list that the first check appends to as it descends.
 */
#include "korvel/exec/path_aggregates/column_expressions.h"

#include <algorithm>
#include <cctype>

#include "korvel/cypher/binary_op_kinds.h"
#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/plan/expr_walk_internal.h"

namespace korvel::exec {

// Names are appended while the tree is still being judged, so after a false result the list may
// already hold some of the names. Names already in the list on entry are kept and not added twice,
// which lets a caller gather several expressions into one list.
bool reads_only_properties(const cypher::Expr& e, const std::string& node, std::vector<std::string>& properties) {
  using E = cypher::Expr;
  auto all = [&](const std::vector<E>& list) {
    return std::ranges::all_of(list, [&](const E& x) { return reads_only_properties(x, node, properties); });
  };
  // An absent optional part, such as a missing slice bound or ELSE, reads nothing and so passes.
  auto maybe = [&](const auto& box) { return !box || reads_only_properties(**box, node, properties); };
  if (e.is<E::Literal>() || e.is<E::Parameter>()) return true;
  if (const auto* p = std::get_if<E::Property>(&e.node)) {
    // Only a property taken directly from the node is recorded. For n.a.b the outer target is n.a,
    // not a variable, so the call below descends and records a alone; b is then read out of that
    // value.
    if (p->target->is<E::Variable>() && p->target->as<E::Variable>().identifier.name == node) {
      if (std::ranges::find(properties, p->key.name) == properties.end()) properties.push_back(p->key.name);
      return true;
    }
    return reads_only_properties(*p->target, node, properties);
  }
  if (const auto* x = std::get_if<E::Index>(&e.node))
    return reads_only_properties(*x->list, node, properties) && reads_only_properties(*x->index, node, properties);
  if (const auto* x = std::get_if<E::Slice>(&e.node))
    return reads_only_properties(*x->list, node, properties) && maybe(x->from) && maybe(x->to);
  if (const auto* x = std::get_if<E::Unary>(&e.node)) return reads_only_properties(*x->operand, node, properties);
  if (const auto* x = std::get_if<E::Binary>(&e.node))
    return reads_only_properties(*x->left, node, properties) && reads_only_properties(*x->right, node, properties);
  if (const auto* x = std::get_if<E::In>(&e.node))
    return reads_only_properties(*x->element, node, properties) && reads_only_properties(*x->list, node, properties);
  if (const auto* x = std::get_if<E::StringPredicate>(&e.node))
    return reads_only_properties(*x->left, node, properties) && reads_only_properties(*x->right, node, properties);
  if (const auto* x = std::get_if<E::IsNull>(&e.node)) return reads_only_properties(*x->operand, node, properties);
  if (const auto* x = std::get_if<E::FunctionCall>(&e.node)) {
    // A call without arguments may read the clock, and a name of several parts is not judged here,
    // so both are refused.
    if (x->args.empty() || x->name.size() != 1) return false;
    std::string name = x->name.front().name;
    // Lowercased on a copy, so that randomUUID and RANDOMUUID both match the name tested below.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "rand" || name == "randomuuid") return false;
    return all(x->args);
  }
  if (const auto* x = std::get_if<E::Case>(&e.node)) {
    if (!maybe(x->operand) || !maybe(x->otherwise)) return false;
    return std::ranges::all_of(x->arms, [&](const E::CaseArm& arm) {
      return reads_only_properties(*arm.when, node, properties) && reads_only_properties(*arm.then, node, properties);
    });
  }
  if (const auto* x = std::get_if<E::ListLiteral>(&e.node)) return all(x->items);
  if (const auto* x = std::get_if<E::MapLiteral>(&e.node))
    return std::ranges::all_of(x->entries, [&](const E::MapEntry& m) {
      return reads_only_properties(*m.value, node, properties);
    });
  // The bare node and other variables end here too, since no branch above accepts a variable by
  // itself.
  return false;
}

bool cannot_fail(const cypher::Expr& e, const core::RuntimeMap& params) {
  using E = cypher::Expr;
  auto all = [&](const std::vector<E>& list) {
    return std::ranges::all_of(list, [&](const E& x) { return cannot_fail(x, params); });
  };
  auto maybe = [&](const auto& box) { return !box || cannot_fail(**box, params); };
  // A long chain of AND or OR is a left-deep spine: walked in a loop.
  const E* at = &e;
  // For a AND b AND c, parsed as (a AND b) AND c, the loop checks c, then b, and leaves a for the
  // tests below. Recursion goes into right operands only, so stack depth does not grow with the
  // length of such a chain.
  while (const auto* b = std::get_if<E::Binary>(&at->node)) {
    if (!cypher::never_fails(b->op)) return false;  // arithmetic and regular expressions
    if (!cannot_fail(*b->right, params)) return false;
    at = &*b->left;
  }
  const E& x = *at;
  if (x.is<E::Literal>() || x.is<E::Variable>()) return true;
  // A parameter missing from the map counts as able to fail, so the answer holds only for the
  // parameters given here.
  if (const auto* p = std::get_if<E::Parameter>(&x.node)) return params.contains(p->name);
  if (const auto* p = std::get_if<E::Property>(&x.node)) return cannot_fail(*p->target, params);
  if (const auto* i = std::get_if<E::Index>(&x.node)) return cannot_fail(*i->list, params) && cannot_fail(*i->index, params);
  if (const auto* s = std::get_if<E::Slice>(&x.node)) return cannot_fail(*s->list, params) && maybe(s->from) && maybe(s->to);
  if (const auto* u = std::get_if<E::Unary>(&x.node)) return cannot_fail(*u->operand, params);
  if (const auto* in = std::get_if<E::In>(&x.node)) return cannot_fail(*in->element, params) && cannot_fail(*in->list, params);
  if (const auto* s = std::get_if<E::StringPredicate>(&x.node))
    return cannot_fail(*s->left, params) && cannot_fail(*s->right, params);
  if (const auto* n = std::get_if<E::IsNull>(&x.node)) return cannot_fail(*n->operand, params);
  if (const auto* c = std::get_if<E::Case>(&x.node)) {
    if (!maybe(c->operand) || !maybe(c->otherwise)) return false;
    return std::ranges::all_of(c->arms, [&](const E::CaseArm& arm) {
      return cannot_fail(*arm.when, params) && cannot_fail(*arm.then, params);
    });
  }
  if (const auto* l = std::get_if<E::ListLiteral>(&x.node)) return all(l->items);
  if (const auto* m = std::get_if<E::MapLiteral>(&x.node))
    return std::ranges::all_of(m->entries, [&](const E::MapEntry& entry) { return cannot_fail(*entry.value, params); });
  return false;
}

bool varies_between_evaluations(const cypher::Expr& e) {
  // The callback returns false at the first varying call, which makes the walk report false; the
  // negation turns that into true.
  return !plan::walk_expr(e, plan::ExprChildren::kEverything, [](const cypher::Expr& x) {
    const auto* call = std::get_if<cypher::Expr::FunctionCall>(&x.node);
    if (call == nullptr) return true;
    // This already covers rand() and randomUUID() as normally written; the name test below catches
    // them when they are given arguments.
    if (call->args.empty()) return false;
    std::string name = call->name.back().name;
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !(call->name.size() == 1 && (name == "rand" || name == "randomuuid"));
  });
}

bool is_id_of(const cypher::Expr& e, const std::string& node) {
  const auto* p = std::get_if<cypher::Expr::Property>(&e.node);
  // The target must be the variable itself, so n.a._id does not match.
  return p != nullptr && p->key.name == kNodeIdKey && p->target->is<cypher::Expr::Variable>() &&
         p->target->as<cypher::Expr::Variable>().identifier.name == node;
}

}  // namespace korvel::exec
