#include "korvel/cypher/expr.h"

#include "korvel/cypher/clause.h"
#include "korvel/cypher/pattern.h"

namespace korvel::cypher {

Expr::Expr(Node n, Span s) : node(std::move(n)), span(s) {}
Expr::Expr(const Expr&) = default;
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(const Expr&) = default;
Expr& Expr::operator=(Expr&&) noexcept = default;
Expr::~Expr() = default;
// Doubles compare by IEEE equality: NaN differs from itself, 0.0 equals -0.0.
bool Expr::operator==(const Expr&) const = default;

Expr clone_expr(const Expr& expr) { return expr; }

namespace {

struct VariableCollector {
  std::set<std::string>& names;

  void operator()(const Expr& e) { std::visit(*this, e.node); }
  void operator()(const Box<Expr>& e) { (*this)(*e); }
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

struct NodeCounter {
  std::size_t count = 0;

  void operator()(const Expr& e) {
    ++count;
    std::visit(*this, e.node);
  }
  void operator()(const Box<Expr>& e) { (*this)(*e); }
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
  VariableCollector{names}(expr);
}

}  // namespace korvel::cypher
