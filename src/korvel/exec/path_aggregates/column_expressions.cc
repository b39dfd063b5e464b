#include "korvel/exec/path_aggregates/column_expressions.h"

#include <algorithm>
#include <cctype>

namespace korvel::exec {

bool reads_only_properties(const cypher::Expr& e, const std::string& node, std::vector<std::string>& properties) {
  using E = cypher::Expr;
  auto all = [&](const std::vector<E>& list) {
    return std::ranges::all_of(list, [&](const E& x) { return reads_only_properties(x, node, properties); });
  };
  auto maybe = [&](const auto& box) { return !box || reads_only_properties(**box, node, properties); };
  if (e.is<E::Literal>() || e.is<E::Parameter>()) return true;
  if (const auto* p = std::get_if<E::Property>(&e.node)) {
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
    if (x->args.empty() || x->name.size() != 1) return false;
    std::string name = x->name.front().name;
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
  return false;
}

}  // namespace korvel::exec
