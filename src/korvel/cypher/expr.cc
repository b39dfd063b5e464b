/*
 * Copies, compares, destroys and walks expression trees while keeping stack use independent of the
 * length of a binary chain. Apart from the destructor, which empties the links as it goes, these
 * operations step down the left operands through one shared helper and recurse into right operands
 * and other children. The two visitors differ in reach: the variable collector stops at forms with
 * their own scope, while the node counter goes into them. The special members live here because
 * the pattern and clause types held in boxes must be complete when nodes are copied or destroyed.
 */
#include "korvel/cypher/expr.h"

#include <vector>

#include "korvel/cypher/clause.h"
#include "korvel/cypher/pattern.h"

namespace korvel::cypher {

namespace {

// The binary node whose left operand continues the spine below `e`, or nullptr.
const Expr::Binary* spine_link(const Expr& e) {
  // A Binary whose left box is empty, as a move can leave it, counts as the end of the spine, so
  // the loops built on this never dereference an empty box.
  const auto* binary = std::get_if<Expr::Binary>(&e.node);
  return binary != nullptr && binary->left ? binary : nullptr;
}

// Copies the left spine bottom up; each right operand is copied by the (bounded) recursion.
Expr copy_tree(const Expr& top) {
  // For `a + b + c` the spine holds the outer node, then the inner one, and bottom is `a`. The
  // reverse loop then builds `a + b` and wraps it to give `a + b + c`, each with its original
  // span.
  std::vector<const Expr*> spine;
  const Expr* bottom = &top;
  while (const Expr::Binary* link = spine_link(*bottom)) {
    spine.push_back(bottom);
    bottom = &*link->left;
  }
  Expr copy{bottom->node, bottom->span};
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const auto& binary = (*it)->as<Expr::Binary>();
    copy = Expr{Expr::Binary{binary.op, std::move(copy), binary.right}, (*it)->span};
  }
  return copy;
}

}  // namespace

Expr::Expr(Node n, Span s) : node(std::move(n)), span(s) {}
// The temporary returned by copy_tree selects the move constructor, so this does not call itself
// for the same node.
Expr::Expr(const Expr& other) : Expr(copy_tree(other)) {}
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(const Expr& other) {
  // The copy is complete before the old tree is released, so assigning a node from one of its own
  // descendants works, and a copy that throws leaves the target unchanged.
  if (this != &other) *this = copy_tree(other);
  return *this;
}
Expr& Expr::operator=(Expr&&) noexcept = default;

// Detaches the left spine one node at a time: each detached node is destroyed with an empty left
// operand, so only its right operand is destroyed recursively.
Expr::~Expr() {
  auto* binary = std::get_if<Binary>(&node);
  if (binary == nullptr || !binary->left) return;
  Box<Expr> next = std::move(binary->left);
  while (auto* link = std::get_if<Binary>(&next->node)) {
    if (!link->left) break;
    // The child is taken out into `below` first, because assigning to `next` destroys the node
    // that owns `link->left`. By then that node's left box is empty, so its destructor returns at
    // once.
    Box<Expr> below = std::move(link->left);
    next = std::move(below);
  }
}

// Doubles compare by IEEE equality: NaN differs from itself, 0.0 equals -0.0.
bool Expr::operator==(const Expr& other) const {
  const Expr* a = this;
  const Expr* b = &other;
  while (true) {
    if (a->span != b->span) return false;
    const Binary* left_link = spine_link(*a);
    const Binary* right_link = spine_link(*b);
    // At least one spine has ended, so the variants are compared directly; nodes of different
    // kinds are unequal by their index.
    if (left_link == nullptr || right_link == nullptr) return a->node == b->node;
    // Right operands are compared on the way down, so `a + b + c` and `a + b + d` already differ
    // at the top node, before the shared prefix is visited.
    if (left_link->op != right_link->op || !(left_link->right == right_link->right)) return false;
    a = &*left_link->left;
    b = &*right_link->left;
  }
}

Expr clone_expr(const Expr& expr) { return expr; }

namespace {

// A visitor for std::visit, so a new alternative in Expr::Node needs an overload here and in
// NodeCounter. It adds to the caller's set and never clears it.
struct VariableCollector {
  std::set<std::string>& names;

  void operator()(const Expr& e) {
    const Expr* bottom = &e;
    while (const Expr::Binary* link = spine_link(*bottom)) {
      (*this)(link->right);
      bottom = &*link->left;
    }
    // The bottom may still be a Binary with an empty left operand; its overload then skips that
    // side and visits the right.
    std::visit(*this, bottom->node);
  }
  void operator()(const Box<Expr>& e) {
    if (e) (*this)(*e);  // a moved-from tree may hold empty operands
  }
  void operator()(const std::optional<Box<Expr>>& e) {
    if (e) (*this)(**e);
  }

  void operator()(const Expr::Variable& v) { names.insert(v.identifier.name); }
  void operator()(const Expr::Property& p) { (*this)(p.target); }
  void operator()(const Expr::Index& i) { (*this)(i.list), (*this)(i.index); }
  void operator()(const Expr::Binary& b) { (*this)(b.left), (*this)(b.right); }
  void operator()(const Expr::In& i) { (*this)(i.element), (*this)(i.list); }
  void operator()(const Expr::StringPredicate& s) { (*this)(s.left), (*this)(s.right); }
  void operator()(const Expr::Slice& s) { (*this)(s.list), (*this)(s.from), (*this)(s.to); }
  void operator()(const Expr::Unary& u) { (*this)(u.operand); }
  void operator()(const Expr::IsNull& n) { (*this)(n.operand); }
  // Only the arguments are visited; the parts of the function's name are identifiers but not
  // variables.
  void operator()(const Expr::FunctionCall& f) {
    for (const Expr& arg : f.args) (*this)(arg);
  }
  void operator()(const Expr::Case& c) {
    (*this)(c.operand);
    for (const Expr::CaseArm& arm : c.arms) (*this)(arm.when), (*this)(arm.then);
    (*this)(c.otherwise);
  }
  void operator()(const Expr::ListLiteral& l) {
    for (const Expr& item : l.items) (*this)(item);
  }
  void operator()(const Expr::MapLiteral& m) {
    for (const Expr::MapEntry& entry : m.entries) (*this)(entry.value);
  }
  // Leaves, and the forms that open a scope of their own.
  void operator()(const Expr::Literal&) {}
  void operator()(const Expr::Parameter&) {}
  void operator()(const Expr::Star&) {}
  void operator()(const Expr::ExistsPattern&) {}
  void operator()(const Expr::ExistsSubquery&) {}
  void operator()(const Expr::ListComprehension&) {}
  void operator()(const Expr::PatternComprehension&) {}
  void operator()(const Expr::ListQuantifier&) {}
};

// Counts Expr objects only. Patterns, steps, CASE arms and map entries add nothing themselves, but
// the expressions inside them do.
struct NodeCounter {
  std::size_t count = 0;

  void operator()(const Expr& e) {
    const Expr* bottom = &e;
    while (const Expr::Binary* link = spine_link(*bottom)) {
      // Spine nodes are counted here and the bottom after the loop. `a + b + c` gives two for the
      // operators, one each for `c` and `b` through the recursion, and one for `a`: five in all.
      ++count;
      (*this)(link->right);
      bottom = &*link->left;
    }
    ++count;
    std::visit(*this, bottom->node);
  }
  void operator()(const Box<Expr>& e) {
    if (e) (*this)(*e);  // a moved-from tree may hold empty operands
  }
  void operator()(const std::optional<Box<Expr>>& e) {
    if (e) (*this)(**e);
  }
  void operator()(const std::optional<Expr>& e) {
    if (e) (*this)(*e);
  }
  void entries(const std::vector<Expr::MapEntry>& entries) {
    for (const Expr::MapEntry& entry : entries) (*this)(entry.value);
  }
  void operator()(const PatternProperties& p) {
    // Properties that are not written as a map hold no counted expression here and add nothing.
    if (const auto* map = std::get_if<PropertiesMap>(&p)) entries(map->entries);
  }
  void operator()(const PatternElement& p) {
    (*this)(p.start.properties);
    for (const PatternStep& step : p.steps) (*this)(step.relationship.properties), (*this)(step.node.properties);
  }
  void operator()(const MatchClause& m) {
    for (const PathPattern& path : m.patterns) (*this)(path.element);
    (*this)(m.where);
  }

  void operator()(const Expr::Property& p) { (*this)(p.target); }
  void operator()(const Expr::Index& i) { (*this)(i.list), (*this)(i.index); }
  void operator()(const Expr::Slice& s) { (*this)(s.list), (*this)(s.from), (*this)(s.to); }
  void operator()(const Expr::Unary& u) { (*this)(u.operand); }
  void operator()(const Expr::Binary& b) { (*this)(b.left), (*this)(b.right); }
  void operator()(const Expr::In& i) { (*this)(i.element), (*this)(i.list); }
  void operator()(const Expr::StringPredicate& s) { (*this)(s.left), (*this)(s.right); }
  void operator()(const Expr::IsNull& n) { (*this)(n.operand); }
  void operator()(const Expr::FunctionCall& f) {
    for (const Expr& arg : f.args) (*this)(arg);
  }
  void operator()(const Expr::Case& c) {
    (*this)(c.operand);
    for (const Expr::CaseArm& arm : c.arms) (*this)(arm.when), (*this)(arm.then);
    (*this)(c.otherwise);
  }
  void operator()(const Expr::ExistsPattern& e) { (*this)(*e.pattern); }
  void operator()(const Expr::ExistsSubquery& e) { (*this)(*e.body); }
  void operator()(const Expr::ListLiteral& l) {
    for (const Expr& item : l.items) (*this)(item);
  }
  void operator()(const Expr::MapLiteral& m) { entries(m.entries); }
  void operator()(const Expr::ListComprehension& c) {
    (*this)(c.list), (*this)(c.where), (*this)(c.projection);
  }
  void operator()(const Expr::PatternComprehension& c) {
    (*this)(*c.pattern), (*this)(c.where), (*this)(c.projection);
  }
  void operator()(const Expr::ListQuantifier& q) { (*this)(q.list), (*this)(q.predicate); }
  // Leaves do nothing because the Expr holding them was counted before std::visit was called.
  void operator()(const Expr::Literal&) {}
  void operator()(const Expr::Variable&) {}
  void operator()(const Expr::Parameter&) {}
  void operator()(const Expr::Star&) {}
};

}  // namespace

std::size_t count_expr_nodes(const Expr& expr) {
  NodeCounter counter;
  counter(expr);
  return counter.count;
}

void collect_expr_variables(const Expr& expr, std::set<std::string>& names) {
  // The temporary visitor holds a reference to `names`, so results from several expressions can be
  // gathered by passing the same set again.
  VariableCollector{names}(expr);
}

}  // namespace korvel::cypher
