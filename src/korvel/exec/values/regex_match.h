// `text =~ pattern`: the pattern must match the whole text.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/exec_error.h"

namespace re2 {
class RE2;
}

namespace korvel::exec {

// The memory RE2 may use for one compiled pattern; a pattern that needs more is refused.
inline constexpr std::int64_t kRegexMemoryBudget = 8 << 20;

// The most patterns one query run keeps compiled; past that the kept ones are dropped, so a query
// whose patterns differ row by row holds a bounded number.
inline constexpr std::size_t kRegexCacheEntries = 16;

// Null unless both sides are strings; otherwise Bool(whole-text match), case-sensitive and
// UTF-8 aware. A pattern that does not compile fails with "invalid regular expression `<pattern>`:
// <RE2's reason>" at `span`. The pattern is compiled once per query run while a
// ScopedRegexCache is installed on the calling thread, else anew on every call.
std::expected<core::RuntimeValue, EvalError> regex_match(const core::RuntimeValue& text,
                                                          const core::RuntimeValue& pattern,
                                                          cypher::Span span);

// A pattern compiled once for many texts: matches(text) is what regex_match gives for two texts.
// Matching may run on many threads at once.
class CompiledRegex {
 public:
  // Fails as regex_match does for a pattern that does not compile.
  static std::expected<CompiledRegex, EvalError> compile(const std::string& source, cypher::Span span);
  bool matches(std::string_view text) const;

 private:
  std::shared_ptr<const re2::RE2> regex_;
};

class RegexCache;

// Keeps the patterns compiled on the calling thread for its lifetime. A run nested in another
// (a subquery, a pattern form) uses the enclosing run's cache and installs none of its own.
class ScopedRegexCache {
 public:
  ScopedRegexCache();
  ~ScopedRegexCache();
  ScopedRegexCache(const ScopedRegexCache&) = delete;
  ScopedRegexCache& operator=(const ScopedRegexCache&) = delete;

 private:
  std::unique_ptr<RegexCache> owned_;
};

}  // namespace korvel::exec
