/*
 * Lists the direct children of an expression and builds walks, name collection and height
 * measurement on that list. expr_children() decides for each kind of expression which parts are
 * entered; walk_expr() and expr_height() repeat it over an explicit stack. The name collectors
 * walk everything and add the names that are not expressions themselves, such as pattern
 * variables. The pointers handed around lead into the caller's tree, so they hold only while that
 * tree is alive and unchanged.
 */
#include "korvel/plan/expr_walk_internal.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace korvel::plan {
namespace {

using cypher::PatternElement;
using cypher::PatternProperties;
using cypher::PropertiesMap;

// These overloads let expr_children() treat plain, boxed and optional children alike. An absent
// optional adds nothing, so the output never holds a null pointer.
void push(const Expr& e, std::vector<const Expr*>& out) { out.push_back(&e); }
void push(const cypher::Box<Expr>& e, std::vector<const Expr*>& out) { out.push_back(&*e); }
void push(const std::optional<cypher::Box<Expr>>& e, std::vector<const Expr*>& out) {
  if (e) out.push_back(&**e);
}
void push(const std::optional<Expr>& e, std::vector<const Expr*>& out) {
  if (e) out.push_back(&*e);
}

// Only a written-out map holds expressions; a parameter in its place has none to visit and adds
// nothing.
void push_properties(const PatternProperties& p, std::vector<const Expr*>& out) {
  if (const auto* map = std::get_if<PropertiesMap>(&p)) {
    for (const Expr::MapEntry& entry : map->entries) push(entry.value, out);
  }
}

// Pushes just the property values, in written order. The variables of a pattern are not
// expressions, so callers that need them also use collect_pattern_names().
void push_pattern(const PatternElement& p, std::vector<const Expr*>& out) {
  push_properties(p.start.properties, out);
  for (const cypher::PatternStep& step : p.steps) {
    push_properties(step.relationship.properties, out);
    push_properties(step.node.properties, out);
  }
}

void add_node_names(const cypher::NodePattern& n, std::set<std::string>& names) {
  if (n.variable) names.insert(n.variable->name);
}

}  // namespace

void expr_children(const Expr& expr, ExprChildren which, std::vector<const Expr*>& out) {
  // The settings nest: each flag is also true for the settings that enter more, so kEverything
  // turns on all three. Kinds without a branch below, such as literals, variables and parameters,
  // are leaves.
  const bool comprehension_lists = which != ExprChildren::kScalar;
  const bool comprehensions =
      which == ExprChildren::kComprehensions || which == ExprChildren::kEverything;
  const bool everything = which == ExprChildren::kEverything;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Property>) {
          push(n.target, out);
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          push(n.list, out), push(n.index, out);
        } else if constexpr (std::is_same_v<T, Expr::Slice>) {
          push(n.list, out), push(n.from, out), push(n.to, out);
        } else if constexpr (std::is_same_v<T, Expr::Unary> || std::is_same_v<T, Expr::IsNull>) {
          push(n.operand, out);
        } else if constexpr (std::is_same_v<T, Expr::Binary> ||
                             std::is_same_v<T, Expr::StringPredicate>) {
          push(n.left, out), push(n.right, out);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          push(n.element, out), push(n.list, out);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          for (const Expr& arg : n.args) push(arg, out);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          push(n.operand, out);
          for (const Expr::CaseArm& arm : n.arms) push(arm.when, out), push(arm.then, out);
          push(n.otherwise, out);
        } else if constexpr (std::is_same_v<T, Expr::ListLiteral>) {
          for (const Expr& item : n.items) push(item, out);
        } else if constexpr (std::is_same_v<T, Expr::MapLiteral>) {
          for (const Expr::MapEntry& entry : n.entries) push(entry.value, out);
        } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
          // The list is evaluated outside the scope of the comprehension's variable, while the
          // filter and projection may use that variable. That is why a walk can take the list
          // without the body.
          if (comprehension_lists) push(n.list, out);
          if (comprehensions) push(n.where, out), push(n.projection, out);
        } else if constexpr (std::is_same_v<T, Expr::ListQuantifier>) {
          if (comprehension_lists) push(n.list, out);
          if (comprehensions) push(n.predicate, out);
        } else if constexpr (std::is_same_v<T, Expr::PatternComprehension>) {
          if (everything) push_pattern(*n.pattern, out), push(n.where, out), push(n.projection, out);
        } else if constexpr (std::is_same_v<T, Expr::ExistsPattern>) {
          if (everything) push_pattern(*n.pattern, out);
        } else if constexpr (std::is_same_v<T, Expr::ExistsSubquery>) {
          if (everything) {
            for (const cypher::PathPattern& path : n.body->patterns) push_pattern(path.element, out);
            push(n.body->where, out);
          }
        }
      },
      expr.node);
}

bool walk_expr(const Expr& expr, ExprChildren which, const std::function<bool(const Expr&)>& visit) {
  std::vector<const Expr*> stack{&expr};
  std::vector<const Expr*> children;
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (!visit(*e)) return false;
    children.clear();
    expr_children(*e, which, children);
    // Children go on in reverse so that the first one is popped first: for a + b the stack
    // receives b, then a, and a is visited next.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return true;
}

// Names used inside the property values are not included; collect_path_names() adds those.
void collect_pattern_names(const PatternElement& pattern, std::set<std::string>& names) {
  add_node_names(pattern.start, names);
  for (const cypher::PatternStep& step : pattern.steps) {
    if (step.relationship.variable) names.insert(step.relationship.variable->name);
    add_node_names(step.node, names);
  }
}

void collect_path_names(const cypher::PathPattern& path, std::set<std::string>& names) {
  if (path.variable) names.insert(path.variable->name);
  collect_pattern_names(path.element, names);
  // Property values may use further variables: (n {k: m.k}) yields m as well as n.
  std::vector<const Expr*> values;
  push_pattern(path.element, values);
  for (const Expr* v : values) collect_all_expr_names(*v, names);
}

void collect_match_names(const cypher::MatchClause& match, std::set<std::string>& names) {
  for (const cypher::PathPattern& path : match.patterns) collect_path_names(path, names);
  if (match.where) collect_all_expr_names(*match.where, names);
}

void collect_all_expr_names(const Expr& expr, std::set<std::string>& names, ExistsPathNames exists_paths,
                            IdentityComparisons identity) {
  // The operands of identity comparisons met so far: a parent is visited before its children.
  std::vector<const Expr*> compared;
  // The walk enters property values and bodies by itself, so each branch adds just the names a
  // node holds outside its child expressions. Scopes are not told apart: [x IN xs | x] yields both
  // x and xs.
  walk_expr(expr, ExprChildren::kEverything, [&](const Expr& e) {
    if (const auto* b = std::get_if<Expr::Binary>(&e.node); b && identity == IdentityComparisons::kSkip &&
        (b->op == cypher::BinaryOp::kEq || b->op == cypher::BinaryOp::kNe) &&
        b->left->is<Expr::Variable>() && b->right->is<Expr::Variable>()) {
      // Operands are remembered by address, so the skip covers this occurrence alone. With kSkip,
      // a = b AND a.k > 1 yields only a: both operands of the = are passed over, then the a under
      // a.k is counted.
      compared.push_back(&*b->left);
      compared.push_back(&*b->right);
    } else if (const auto* v = std::get_if<Expr::Variable>(&e.node)) {
      if (std::ranges::find(compared, &e) == compared.end()) names.insert(v->identifier.name);
    } else if (const auto* c = std::get_if<Expr::ListComprehension>(&e.node)) {
      names.insert(c->variable.name);
    } else if (const auto* q = std::get_if<Expr::ListQuantifier>(&e.node)) {
      names.insert(q->variable.name);
    } else if (const auto* p = std::get_if<Expr::PatternComprehension>(&e.node)) {
      // Skipping leaves out the binding of the path variable; an expression inside the
      // comprehension that reads it still adds the name.
      if (p->path_variable && exists_paths == ExistsPathNames::kInclude) names.insert(p->path_variable->name);
      collect_pattern_names(*p->pattern, names);
    } else if (const auto* x = std::get_if<Expr::ExistsPattern>(&e.node)) {
      collect_pattern_names(*x->pattern, names);
    } else if (const auto* s = std::get_if<Expr::ExistsSubquery>(&e.node)) {
      for (const cypher::PathPattern& path : s->body->patterns) {
        if (path.variable && exists_paths == ExistsPathNames::kInclude) names.insert(path.variable->name);
        collect_pattern_names(path.element, names);
      }
    }
    return true;
  });
}

// The depth travels with each stack entry: for a + b * c the + has depth 1, the * has 2 and b has
// 3, so the height is 3. The order of visits does not affect a maximum, so children are not
// reversed as in walk_expr().
std::size_t expr_height(const Expr& expr) {
  std::size_t height = 0;
  std::vector<std::pair<const Expr*, std::size_t>> stack{{&expr, 1}};
  std::vector<const Expr*> children;
  while (!stack.empty()) {
    auto [e, depth] = stack.back();
    stack.pop_back();
    if (depth > height) height = depth;
    children.clear();
    expr_children(*e, ExprChildren::kEverything, children);
    for (const Expr* c : children) stack.emplace_back(c, depth + 1);
  }
  return height;
}

}  // namespace korvel::plan
