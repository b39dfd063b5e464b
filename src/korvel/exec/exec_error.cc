/*
 * Carries failures between the layers of execution and renders them as text. A subplan's ExecError
 * folds into the EvalError of the expression that ran it, staying recognisable as a timeout or an
 * evaluation error where it was one and otherwise reduced to its finished text.
 */
#include "korvel/exec/exec_error.h"

#include <fmt/format.h>

#include "korvel/cypher/parse_error.h"

namespace korvel::exec {

EvalError EvalError::caused_by(const ExecError& error, cypher::Span span) {
  if (error.is<ExecError::Timeout>()) return stopped(span);
  // The inner error keeps its own span, which is more exact than the outer expression's.
  if (const auto* eval = error.get_if<ExecError::Eval>()) return eval->error_;
  // The last flag sets verbatim_, so display() adds no second prefix or span.
  return EvalError{error.display(), span, false, true};
}

std::string EvalError::display() const {
  if (verbatim_) return message_;
  return fmt::format("EvalError: {} at {}", message_, cypher::format_span(span_));
}

ExecError ExecError::from_deadline_checked_read(core::StorageError e) {
  if (e.is<core::StorageError::Timeout>()) return Timeout{};
  return ExecError(std::move(e));
}

std::string ExecError::display() const {
  // std::visit needs an overload for each alternative, so a new variant must get its text here.
  struct Visitor {
    std::string operator()(const Eval& v) const { return v.error_.display(); }
    std::string operator()(const Storage& v) const { return fmt::format("storage: {}", v.error_.display()); }
    std::string operator()(const Runtime& v) const { return fmt::format("runtime: {}", v.message_); }
    std::string operator()(const ConstraintViolation& v) const {
      return fmt::format("constraint violation: {}", v.message_);
    }
    std::string operator()(const Timeout&) const { return "query exceeded the configured timeout"; }
    std::string operator()(const RowCapExceeded& v) const {
      return fmt::format("query exceeded the configured row cap of {}", v.cap_);
    }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace korvel::exec
