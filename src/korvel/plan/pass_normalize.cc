// Normalization of filters: a Filter of the literal true disappears, a label test that the Expand
// below already makes disappears, and stacked Filters merge into one (inner conjuncts first).
// Nothing else is folded, reordered or deduplicated.
#include <utility>
#include <vector>

#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::plan {
namespace {

bool is_true_literal(const Expr& e) {
  if (!e.is<Expr::Literal>()) return false;
  const auto& v = e.as<Expr::Literal>().value;
  return std::holds_alternative<bool>(v) && std::get<bool>(v);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// __label_eq(target, 'L') with L among the labels the Expand already requires of its target.
// Over an optional expansion the test also drops the null-padded rows, and a bound target's labels
// are not checked by the expansion, so those tests stay.
bool expand_checks_label(const Expand& expand, const Expr& predicate) {
  if (expand.optional_ || expand.target_bound_) return false;
  if (!predicate.is<Expr::FunctionCall>()) return false;
  const auto& call = predicate.as<Expr::FunctionCall>();
  if (call.name.empty() || !ascii_iequal(call.name.front().name, cypher::kLabelTestFunction)) {
    return false;
  }
  if (call.args.size() != 2) return false;
  const Expr& var = call.args[0];
  const Expr& label = call.args[1];
  if (!var.is<Expr::Variable>() || var.as<Expr::Variable>().identifier.name != expand.target_) {
    return false;
  }
  if (!label.is<Expr::Literal>()) return false;
  const auto& value = label.as<Expr::Literal>().value;
  if (!std::holds_alternative<std::string>(value)) return false;
  for (const std::string& l : expand.target_labels_) {
    if (l == std::get<std::string>(value)) return true;
  }
  return false;
}

void normalize_filter(LogicalPlan& slot) {
  Filter& filter = slot.as<Filter>();
  if (is_true_literal(filter.predicate_)) {
    LogicalPlan input = std::move(*filter.input_);
    slot = std::move(input);
    return;
  }
  if (filter.input_->is<Expand>() && expand_checks_label(filter.input_->as<Expand>(), filter.predicate_)) {
    LogicalPlan input = std::move(*filter.input_);
    slot = std::move(input);
    return;
  }
  if (filter.input_->is<Filter>()) {
    Filter& inner = filter.input_->as<Filter>();
    std::vector<Expr> conjuncts;
    split_conjuncts(inner.predicate_, conjuncts);
    split_conjuncts(filter.predicate_, conjuncts);
    // Two predicates give at least two conjuncts, so conjoin always yields one.
    Filter merged{*conjoin(std::move(conjuncts)), {}};
    merged.input_.reset(inner.input_.release());
    slot = LogicalPlan(std::move(merged));
  }
}

}  // namespace

LogicalPlan normalize_plan(LogicalPlan plan) {
  std::vector<LogicalPlan*> order = entered_operators(plan, SubplanPolicy::kSkip);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if ((*it)->is<Filter>()) normalize_filter(**it);
  }
  return plan;
}

}  // namespace korvel::plan
