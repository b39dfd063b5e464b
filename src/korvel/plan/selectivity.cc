/*
 * Estimates which fraction of the rows a predicate lets through. The predicate is split at NOT,
 * AND, OR and XOR, each remaining piece is scored by itself, and the scores are combined as if the
 * pieces were independent. Catalogue statistics are used where a piece has a form they can answer;
 * otherwise fixed defaults apply. The context is built first and points into the catalogue, which
 * must therefore outlive it. The distinct count of a key is estimated separately, straight from
 * the catalogue and the bindings.
 */
#include "korvel/plan/selectivity.h"

#include <cmath>
#include <utility>

#include "korvel/base/ascii_text.h"

namespace korvel::plan {
namespace {

using cypher::BinaryOp;
using cypher::LiteralValue;

constexpr double kDefault = 0.5;
constexpr double kStringPredicate = 0.1;
constexpr double kInItem = 0.1;
constexpr double kIsNull = 0.05;
constexpr double kEq = 0.1;
constexpr double kRange = 0.33;

double default_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::kEq: return kEq;
    case BinaryOp::kNe: return 0.9;
    default: return kRange;
  }
}

bool is_comparison(BinaryOp op) {
  return op == BinaryOp::kEq || op == BinaryOp::kNe || op == BinaryOp::kLt || op == BinaryOp::kGt ||
         op == BinaryOp::kLe || op == BinaryOp::kGe;
}

// For swapped operands, not for negation: 5 < n.age says the same as n.age > 5, so less-than turns
// into greater-than and never into greater-or-equal. Equality and inequality read the same both
// ways.
BinaryOp mirror(BinaryOp op) {
  switch (op) {
    case BinaryOp::kLt: return BinaryOp::kGt;
    case BinaryOp::kGt: return BinaryOp::kLt;
    case BinaryOp::kLe: return BinaryOp::kGe;
    case BinaryOp::kGe: return BinaryOp::kLe;
    default: return op;
  }
}

// A property of a variable: (variable, key).
std::optional<std::pair<const std::string*, const std::string*>> variable_property(const Expr& e) {
  if (!e.is<Expr::Property>()) return std::nullopt;
  const auto& p = e.as<Expr::Property>();
  // In a.b.c the target of c is itself a property, so nothing matches. The returned pointers refer
  // into the expression and live no longer than it does.
  if (!p.target->is<Expr::Variable>()) return std::nullopt;
  return std::pair{&p.target->as<Expr::Variable>().identifier.name, &p.key.name};
}

// Strings and bytes have no place on a number line: nothing for them.
std::optional<double> scalar_number(const core::StatScalar& s) {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) return v ? 1.0 : 0.0;
        else if constexpr (std::is_arithmetic_v<T>) return static_cast<double>(v);
        else if constexpr (std::is_same_v<T, core::StatScalar::Date32>) return static_cast<double>(v.days_);
        else if constexpr (std::is_same_v<T, core::StatScalar::TimestampMicrosUtc>) return static_cast<double>(v.micros_);
        else return std::nullopt;
      },
      s.value());
}

std::optional<double> literal_number(const LiteralValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&v)) return *f;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

double comparison_selectivity(const Expr::Binary& b, const SelectivityContext& context) {
  if (auto m = match_property_literal(*b.left, *b.right)) {
    if (const PropertyStatistics* s = lookup_property_statistics(context, m->variable_, m->key_)) {
      return stats_selectivity(b.op, *s, m->literal_);
    }
  }
  // The literal may stand on the left: 30 > n.age is scored as n.age < 30. Without the mirrored
  // operator a range would get the share of the opposite side.
  if (auto m = match_property_literal(*b.right, *b.left)) {
    if (const PropertyStatistics* s = lookup_property_statistics(context, m->variable_, m->key_)) {
      return stats_selectivity(mirror(b.op), *s, m->literal_);
    }
  }
  return default_comparison(b.op);
}

// Adds up one equality per listed item, duplicates included, and caps the sum at 1. Three items
// against 20 distinct values give 0.15; without a usable distinct count they give 0.3. An empty
// list gives 0, and a list that is not written out gets the default.
double in_selectivity(const Expr::In& in, const SelectivityContext& context) {
  if (!in.list->is<Expr::ListLiteral>()) return kDefault;
  const double n = static_cast<double>(in.list->as<Expr::ListLiteral>().items.size());
  if (auto vp = variable_property(*in.element)) {
    const PropertyStatistics* s = lookup_property_statistics(context, *vp->first, *vp->second);
    if (s != nullptr && s->ndv_ && *s->ndv_ != 0) return std::min(n / static_cast<double>(*s->ndv_), 1.0);
  }
  return std::min(kInItem * n, 1.0);
}

double null_selectivity(const Expr::IsNull& is_null, const SelectivityContext& context) {
  double f = kIsNull;
  if (auto vp = variable_property(*is_null.operand)) {
    if (const PropertyStatistics* s = lookup_property_statistics(context, *vp->first, *vp->second)) {
      const double nulls = static_cast<double>(s->null_count_);
      const double total = nulls + static_cast<double>(s->non_null_count_);
      // With 20 nulls and 80 other values this is 0.2, and 0.8 for the negated test. When both
      // counts are 0 the default stays, which avoids dividing by zero.
      if (total != 0.0) f = nulls / total;
    }
  }
  return is_null.negated ? 1.0 - f : f;
}

// A label test is the share of all nodes that carry the label.
double label_selectivity(const Expr::FunctionCall& call, const SelectivityContext& context) {
  if (call.name.empty() || !base::equals_ascii_lower(call.name.front().name, cypher::kLabelTestFunction)) {
    return kDefault;
  }
  // From here on a label test that cannot be looked up counts as 1 and so leaves the rest of an
  // AND unchanged; that includes a label without statistics. Otherwise 200 labelled nodes out of
  // 1000 give 0.2.
  if (call.args.size() < 2 || !call.args[1].is<Expr::Literal>()) return 1.0;
  const auto* label = std::get_if<std::string>(&call.args[1].as<Expr::Literal>().value);
  const StatisticsCatalogue* c = context.catalogue_;
  if (label == nullptr || c == nullptr || c->total_nodes_ == 0) return 1.0;
  const LabelStatistics* stats = lookup_label_statistics(*c, *label);
  if (stats == nullptr) return 1.0;
  return static_cast<double>(stats->node_count_) / static_cast<double>(c->total_nodes_);
}

double literal_selectivity(const LiteralValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (std::holds_alternative<cypher::NullValue>(v)) return 0.0;
  return kDefault;
}

// The selectivity of an expression that combines no sub-predicates.
double leaf_selectivity(const Expr& e, const SelectivityContext& context) {
  if (e.is<Expr::Literal>()) return literal_selectivity(e.as<Expr::Literal>().value);
  if (e.is<Expr::Binary>() && is_comparison(e.as<Expr::Binary>().op)) {
    return comparison_selectivity(e.as<Expr::Binary>(), context);
  }
  if (e.is<Expr::In>()) return in_selectivity(e.as<Expr::In>(), context);
  if (e.is<Expr::StringPredicate>()) return kStringPredicate;
  if (e.is<Expr::IsNull>()) return null_selectivity(e.as<Expr::IsNull>(), context);
  if (e.is<Expr::FunctionCall>()) return label_selectivity(e.as<Expr::FunctionCall>(), context);
  return kDefault;
}

// NOT, AND, OR and XOR combine the selectivities of their operands; every other form is a leaf.
bool is_combinator(const Expr& e) {
  // Another unary operator stays a leaf. The combine step depends on this test: it takes any unary
  // expression for NOT, and any binary one that is neither AND nor OR for XOR.
  if (e.is<Expr::Unary>()) return e.as<Expr::Unary>().op == cypher::UnaryOp::kNot;
  if (!e.is<Expr::Binary>()) return false;
  const BinaryOp op = e.as<Expr::Binary>().op;
  return op == BinaryOp::kAnd || op == BinaryOp::kOr || op == BinaryOp::kXor;
}

// For operands of 0.5 and 0.2, AND gives 0.1, OR gives 0.6 and XOR gives 0.5. OR takes the overlap
// away once because both sides counted it, XOR twice because rows matching both fail it.
double combine(const Expr& e, double left, double right) {
  if (e.is<Expr::Unary>()) return 1.0 - left;
  switch (e.as<Expr::Binary>().op) {
    case BinaryOp::kAnd: return left * right;
    case BinaryOp::kOr: return left + right - left * right;
    default: return left + right - 2.0 * left * right;
  }
}

}  // namespace

SelectivityContext build_selectivity_context(const StatisticsCatalogue& catalogue, const Bindings& bindings) {
  SelectivityContext context;
  context.catalogue_ = &catalogue;
  for (const auto& [name, info] : bindings) {
    // Variables without a label, or with one lacking statistics, are left out, so later lookups
    // return null and the fixed defaults take over.
    if (!info.label_) continue;
    if (const LabelStatistics* label = lookup_label_statistics(catalogue, *info.label_)) {
      context.variables_.emplace(name, label);
    }
  }
  return context;
}

const PropertyStatistics* lookup_property_statistics(const SelectivityContext& context, const std::string& variable,
                                                     const std::string& key) {
  auto it = context.variables_.find(variable);
  if (it == context.variables_.end()) return nullptr;
  return lookup_property_statistics(*it->second, key);
}

std::optional<PropertyLiteral> match_property_literal(const Expr& a, const Expr& b) {
  auto vp = variable_property(a);
  if (!vp || !b.is<Expr::Literal>()) return std::nullopt;
  return PropertyLiteral{*vp->first, *vp->second, b.as<Expr::Literal>().value};
}

double stats_selectivity(BinaryOp op, const PropertyStatistics& s, const LiteralValue& literal) {
  if (std::holds_alternative<cypher::NullValue>(literal)) return default_comparison(op);
  // Assumes evenly spread values: 50 distinct ones give 0.02 for equality and 0.98 for inequality.
  // A missing or zero distinct count falls back to kEq, which also keeps the division defined.
  const double eq = s.ndv_ && *s.ndv_ != 0 ? 1.0 / static_cast<double>(*s.ndv_) : kEq;
  if (op == BinaryOp::kEq) return eq;
  if (op == BinaryOp::kNe) return 1.0 - eq;
  if (!s.min_ || !s.max_) return kRange;
  const std::optional<double> lo = scalar_number(*s.min_);
  const std::optional<double> hi = scalar_number(*s.max_);
  const std::optional<double> v = literal_number(literal);
  if (!lo || !hi || !v) return kRange;
  const bool below = op == BinaryOp::kLt || op == BinaryOp::kLe;
  if (*lo >= *hi) {
    // One value (or an inverted range): the comparison holds for all rows or for none.
    if (below) return *hi <= *v ? 1.0 : 0.0;
    return *v <= *lo ? 1.0 : 0.0;
  }
  // The literal's linear position between the bounds, clamped when it lies outside them. With
  // bounds 0 and 100, a literal of 25 gives 0.25 for less-than and 0.75 for greater-than. The
  // branch above rules out a zero divisor.
  double f = (*v - *lo) / (*hi - *lo);
  if (!std::isnan(f)) f = std::min(std::max(f, 0.0), 1.0);
  return below ? f : 1.0 - f;
}

double predicate_selectivity(const Expr& predicate, const SelectivityContext& context) {
  // Post-order over the combinators with explicit stacks: AND chains can be very long.
  struct Frame {
    const Expr* expr;
    bool operands_done;
  };
  std::vector<Frame> frames{{&predicate, false}};
  std::vector<double> values;
  while (!frames.empty()) {
    const Frame f = frames.back();
    frames.pop_back();
    const Expr& e = *f.expr;
    if (!is_combinator(e)) {
      values.push_back(leaf_selectivity(e, context));
      continue;
    }
    if (!f.operands_done) {
      frames.push_back({&e, true});
      if (e.is<Expr::Unary>()) {
        frames.push_back({&*e.as<Expr::Unary>().operand, false});
      } else {
        // Left goes on last and is scored first, so when this combinator comes up again the right
        // value lies on top of the left one. For AND over 0.1 and 0.33, 0.33 is popped and 0.1 is
        // overwritten with 0.033.
        frames.push_back({&*e.as<Expr::Binary>().right, false});
        frames.push_back({&*e.as<Expr::Binary>().left, false});
      }
      continue;
    }
    if (e.is<Expr::Unary>()) {
      values.back() = combine(e, values.back(), 0.0);
    } else {
      const double right = values.back();
      values.pop_back();
      values.back() = combine(e, values.back(), right);
    }
  }
  return values.back();
}

std::optional<double> estimate_key_ndv(const Expr& key, const StatisticsCatalogue& catalogue,
                                       const Bindings& bindings) {
  if (auto vp = variable_property(key)) {
    auto b = bindings.find(*vp->first);
    if (b == bindings.end() || !b->second.label_) return std::nullopt;
    const LabelStatistics* label = lookup_label_statistics(catalogue, *b->second.label_);
    const PropertyStatistics* p = label ? lookup_property_statistics(*label, *vp->second) : nullptr;
    if (p == nullptr || !p->ndv_) return std::nullopt;
    return static_cast<double>(*p->ndv_);
  }
  if (!key.is<Expr::Variable>()) return std::nullopt;
  auto b = bindings.find(key.as<Expr::Variable>().identifier.name);
  if (b == bindings.end()) return std::nullopt;
  const BindingInfo& info = b->second;
  // A variable stands for the whole node, and each node is distinct, so the label's node count
  // serves as the distinct count; an edge variable likewise takes the edge counts of its types.
  if (info.label_) {
    const LabelStatistics* label = lookup_label_statistics(catalogue, *info.label_);
    if (label == nullptr) return std::nullopt;
    return static_cast<double>(label->node_count_);
  }
  if (!info.edge_types_ || info.edge_types_->empty() || catalogue.edge_types_.empty()) return std::nullopt;
  double sum = 0.0;
  for (const std::string& type : *info.edge_types_) {
    if (const EdgeTypeStatistics* t = lookup_edge_type_statistics(catalogue, type)) {
      sum += static_cast<double>(t->edge_count_);
    }
  }
  // Types without statistics add nothing to the sum; when that leaves 0, the answer is no estimate
  // instead of zero. Edge counts of 300 and 200 give 500.
  if (sum == 0.0) return std::nullopt;
  return sum;
}

}  // namespace korvel::plan
