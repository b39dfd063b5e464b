#include "korvel/exec/values/regex_match.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace korvel::exec {

std::expected<core::RuntimeValue, EvalError> regex_match(const core::RuntimeValue& text,
                                                          const core::RuntimeValue& pattern,
                                                          cypher::Span span) {
  const auto* subject = text.get_if<std::string>();
  const auto* source = pattern.get_if<std::string>();
  if (subject == nullptr || source == nullptr) return core::RuntimeValue::null();
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMemoryBudget);
  // The pattern is compiled as written and anchored at both ends by FullMatch, which is what
  // wrapping it as ^(?:pattern)$ means, except that a pattern with an unbalanced ")" cannot close
  // the wrapping group and escape the anchors.
  const RE2 regex(*source, options);
  if (!regex.ok()) {
    return std::unexpected(EvalError{fmt::format("invalid regular expression `{}`: {}", *source, regex.error()), span});
  }
  return core::RuntimeValue::boolean(RE2::FullMatch(*subject, regex));
}

}  // namespace korvel::exec
