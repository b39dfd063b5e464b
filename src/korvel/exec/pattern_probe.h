// The pattern probe the executors install for a run: a pattern predicate, an EXISTS subquery or a
// pattern comprehension met while an expression is evaluated is answered by its correlated
// subplan, run with the evaluated row as outer row, exactly as a SemiApply or PatternList runs it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

class GraphPatternProbe final : public PatternProbe {
 public:
  // Runs a subplan to completion with `outer` as its outer row; `referenced` names every variable
  // the subplan and what reads its rows may use.
  using SubplanRun = std::function<ExecResult<std::vector<core::Row>>(
      const plan::LogicalPlan& subplan, const core::Row& outer, const std::set<std::string>& referenced)>;

  explicit GraphPatternProbe(SubplanRun run) : run_(std::move(run)) {}

  EvalResult answer(const cypher::Expr& form, const core::Row& row, const Params& params) const override;

 private:
  struct Lowered {
    plan::LogicalPlan plan;
    std::set<std::string> referenced;
  };

  SubplanRun run_;
  // The names each form uses, and its subplan for each set of them a row binds. Forms are keyed by
  // address: they live in the plan (or in a subplan held here) for the whole run.
  mutable std::map<const cypher::Expr*, std::vector<std::string>> names_;
  mutable std::map<std::pair<const cypher::Expr*, std::string>, std::unique_ptr<Lowered>> lowered_;
};

}  // namespace korvel::exec
