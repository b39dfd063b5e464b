// What every scalar function receives and returns; private to the function files.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/base/result.h"
#include "korvel/core/runtime_value.h"
#include "korvel/cypher/token.h"
#include "korvel/exec/exec_error.h"

namespace korvel::exec {

using ScalarResult = std::expected<core::RuntimeValue, EvalError>;

// One call: the lower-cased name, the arguments (the function may move them out) and the span.
struct ScalarCall {
  std::string_view name_;
  std::vector<core::RuntimeValue> args_;
  cypher::Span span_;

  std::unexpected<EvalError> fail(std::string message) const {
    return std::unexpected(EvalError{std::move(message), span_});
  }
  core::RuntimeValue& arg(std::size_t i) { return args_[i]; }
  std::size_t count() const { return args_.size(); }
};

using ScalarFunction = ScalarResult (*)(ScalarCall& call);

}  // namespace korvel::exec

namespace korvel::exec {

// How the dispatch checks the argument count before the function runs.
enum class ScalarArity : std::uint8_t {
  kOne,   // exactly one argument, checked before its value is looked at
  kOwn,   // the function checks the count itself, with its own message
};

struct ScalarFunctionEntry {
  std::string_view name_;
  ScalarArity arity_;
  ScalarFunction function_;
};

// The functions of each family, under their lower-case names.
std::span<const ScalarFunctionEntry> element_functions();
std::span<const ScalarFunctionEntry> list_functions();
std::span<const ScalarFunctionEntry> text_functions();
std::span<const ScalarFunctionEntry> numeric_functions();
std::span<const ScalarFunctionEntry> conversion_functions();
std::span<const ScalarFunctionEntry> temporal_functions();
std::span<const ScalarFunctionEntry> vector_functions();

}  // namespace korvel::exec
