#include "korvel/exec/exec_error.h"

#include <fmt/format.h>

#include "korvel/cypher/parse_error.h"

namespace korvel::exec {

std::string EvalError::display() const {
  return fmt::format("EvalError: {} at {}", message_, cypher::format_span(span_));
}

ExecError ExecError::from_deadline_checked_read(core::StorageError e) {
  if (e.is<core::StorageError::Timeout>()) return Timeout{};
  return ExecError(std::move(e));
}

std::string ExecError::display() const {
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
