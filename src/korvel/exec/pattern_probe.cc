#include "korvel/exec/pattern_probe.h"

#include "korvel/plan/lower.h"

namespace korvel::exec {

using core::RuntimeValue;
using cypher::Expr;

EvalResult GraphPatternProbe::answer(const Expr& form, const core::Row& row, const Params& params) const {
  auto named = names_.find(&form);
  if (named == names_.end()) {
    std::set<std::string> names;
    plan::collect_form_names(form, names);
    named = names_.emplace(&form, std::vector<std::string>(names.begin(), names.end())).first;
  }
  // What the row binds of the form's names decides which of them the subplan imports, and which
  // of those may stand as a relationship variable of the form: one mark per name, '1' for a bound
  // one, '2' for one bound to a relationship (or to null, as a relationship an optional pattern
  // did not find is).
  std::string marks(named->second.size(), '0');
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const auto at = row.find(named->second[i]);
    if (at == row.end()) continue;
    marks[i] = at->second.rel_if() != nullptr || at->second.is_null() ? '2' : '1';
  }
  auto key = std::pair{&form, std::move(marks)};
  auto it = lowered_.find(key);
  if (it == lowered_.end()) {
    std::set<std::string> bound;
    std::set<std::string> relationships;
    for (std::size_t i = 0; i < key.second.size(); ++i) {
      if (key.second[i] != '0') bound.insert(named->second[i]);
      if (key.second[i] == '2') relationships.insert(named->second[i]);
    }
    auto subplan = plan::lower_pattern_form(form, bound, relationships);
    if (!subplan) return std::unexpected(EvalError{subplan.error().message_, subplan.error().span_, false, false});
    auto entry = std::make_unique<Lowered>(Lowered{std::move(*subplan), {}});
    plan::collect_referenced_variables(entry->plan, entry->referenced);
    entry->referenced.insert(named->second.begin(), named->second.end());
    // An existence test needs one row, not all of them.
    if (!form.is<Expr::PatternComprehension>()) {
      entry->plan = plan::LogicalPlan(plan::TopN{{}, plan::RowCount::literal(0), plan::RowCount::literal(1),
                                                 std::move(entry->plan)});
    }
    it = lowered_.emplace(std::move(key), std::move(entry)).first;
  }
  const Lowered& lowered = *it->second;
  auto rows = run_(lowered.plan, row, lowered.referenced);
  if (!rows) return std::unexpected(EvalError::caused_by(rows.error(), form.span));
  const auto* comprehension = std::get_if<Expr::PatternComprehension>(&form.node);
  if (comprehension == nullptr) return RuntimeValue::boolean(!rows->empty());
  core::RuntimeList values;
  values.reserve(rows->size());
  for (const core::Row& sub : *rows) {
    auto value = evaluate(*comprehension->projection, sub, params);
    if (!value) return value;
    values.push_back(std::move(*value));
  }
  return RuntimeValue::list(std::move(values));
}

}  // namespace korvel::exec
