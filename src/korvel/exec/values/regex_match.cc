#include "korvel/exec/values/regex_match.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <unordered_map>

namespace korvel::exec {

class RegexCache {
 public:
  // The compiled `source`, or null when it is not kept here.
  const RE2* find(const std::string& source) const {
    const auto it = compiled_.find(source);
    return it == compiled_.end() ? nullptr : it->second.get();
  }

  const RE2& keep(const std::string& source, std::unique_ptr<const RE2> regex) {
    if (compiled_.size() >= kRegexCacheEntries) compiled_.clear();
    return *compiled_.emplace(source, std::move(regex)).first->second;
  }

 private:
  std::unordered_map<std::string, std::unique_ptr<const RE2>> compiled_;
};

namespace {

thread_local RegexCache* t_cache = nullptr;

std::unique_ptr<const RE2> compile(const std::string& source) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMemoryBudget);
  // The pattern is compiled as written and anchored at both ends by FullMatch, which is what
  // wrapping it as ^(?:pattern)$ means, except that a pattern with an unbalanced ")" cannot close
  // the wrapping group and escape the anchors.
  return std::make_unique<const RE2>(source, options);
}

}  // namespace

ScopedRegexCache::ScopedRegexCache() {
  if (t_cache != nullptr) return;
  owned_ = std::make_unique<RegexCache>();
  t_cache = owned_.get();
}

ScopedRegexCache::~ScopedRegexCache() {
  if (owned_) t_cache = nullptr;
}

std::expected<CompiledRegex, EvalError> CompiledRegex::compile(const std::string& source, cypher::Span span) {
  std::unique_ptr<const RE2> regex = korvel::exec::compile(source);
  if (!regex->ok())
    return std::unexpected(EvalError{fmt::format("invalid regular expression `{}`: {}", source, regex->error()), span});
  CompiledRegex out;
  out.regex_ = std::move(regex);
  return out;
}

bool CompiledRegex::matches(std::string_view text) const { return RE2::FullMatch(text, *regex_); }

std::expected<core::RuntimeValue, EvalError> regex_match(const core::RuntimeValue& text,
                                                          const core::RuntimeValue& pattern,
                                                          cypher::Span span) {
  const auto* subject = text.get_if<std::string>();
  const auto* source = pattern.get_if<std::string>();
  if (subject == nullptr || source == nullptr) return core::RuntimeValue::null();
  const RE2* regex = t_cache != nullptr ? t_cache->find(*source) : nullptr;
  std::unique_ptr<const RE2> uncached;
  if (regex == nullptr) {
    uncached = compile(*source);
    // A pattern that does not compile ends the query, so only good ones are kept.
    if (!uncached->ok()) {
      return std::unexpected(
          EvalError{fmt::format("invalid regular expression `{}`: {}", *source, uncached->error()), span});
    }
    regex = t_cache != nullptr ? &t_cache->keep(*source, std::move(uncached)) : uncached.get();
  }
  return core::RuntimeValue::boolean(RE2::FullMatch(*subject, *regex));
}

}  // namespace korvel::exec
