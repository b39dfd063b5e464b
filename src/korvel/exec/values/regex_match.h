// `text =~ pattern`: the pattern must match the whole text.
#pragma once

#include <expected>
#include <string>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/exec_error.h"

namespace korvel::exec {

// The memory RE2 may use for one compiled pattern; a pattern that needs more is refused.
inline constexpr std::int64_t kRegexMemoryBudget = 8 << 20;

// Null unless both sides are strings; otherwise Bool(whole-text match), case-sensitive and
// UTF-8 aware. A pattern that does not compile fails with "invalid regular expression `<pattern>`:
// <RE2's reason>" at `span`. The pattern is compiled anew on every call.
std::expected<core::RuntimeValue, EvalError> regex_match(const core::RuntimeValue& text,
                                                          const core::RuntimeValue& pattern,
                                                          cypher::Span span);

}  // namespace korvel::exec
