// Expression evaluation: the value of one expression against one row of bindings and the query
// parameters. It reads the row and the parameters and changes neither; the pattern forms an
// expression may hold read the graph through the probe of the running query (below).
#pragma once

#include <expected>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/expr.h"
#include "korvel/exec/exec_error.h"

namespace korvel::exec {

// Query parameters by name, without the "$".
using Params = core::RuntimeMap;
using EvalResult = std::expected<core::RuntimeValue, EvalError>;

// Sub-expressions are evaluated left to right, depth first, with no short-circuit of AND, OR and
// XOR; the first error ends the evaluation. Long left-deep chains of binary operators are
// evaluated along their spine without recursion. A list or map built here that would nest deeper
// than the value depth budget fails.
EvalResult evaluate(const cypher::Expr& expr, const core::Row& row, const Params& params);

// Answers the pattern forms an expression still holds when it is evaluated (pattern predicates,
// EXISTS subqueries and pattern comprehensions inside a comprehension body or quantifier, in an
// ORDER BY key, ...): they read the graph, which the evaluator cannot. The executor that runs a
// query installs one for the run; without one such a form fails to evaluate.
class PatternProbe {
 public:
  virtual ~PatternProbe() = default;
  // The value of `form` (ExistsPattern, ExistsSubquery or PatternComprehension) in `row`.
  virtual EvalResult answer(const cypher::Expr& form, const core::Row& row, const Params& params) const = 0;
};

// Installs `probe` for the calling thread for its lifetime and restores the enclosing one after.
class ScopedPatternProbe {
 public:
  explicit ScopedPatternProbe(const PatternProbe& probe);
  ~ScopedPatternProbe();
  ScopedPatternProbe(const ScopedPatternProbe&) = delete;
  ScopedPatternProbe& operator=(const ScopedPatternProbe&) = delete;

 private:
  const PatternProbe* previous_;
};

// The probe installed on this thread, or null.
const PatternProbe* current_pattern_probe();

}  // namespace korvel::exec
