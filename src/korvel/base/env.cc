/*
 * Reads environment variables and interprets them as switches, flags, 64-bit numbers or byte
 * budgets. The typed env_ wrappers fetch a variable with env_value(), view it through as_view()
 * and hand it to the matching parser, so the parsers never touch the environment. A malformed
 * value raises no error: depending on the parser it means off, on, none or the default.
 */
#include "korvel/base/env.h"

#include <cstdlib>
#include <limits>

#include "korvel/base/ascii_text.h"
#include "korvel/base/utf8.h"

namespace korvel::base {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr int kMibShift = 20;

// Strips Unicode white space from both ends; none when the text is not valid UTF-8.
std::optional<std::string_view> trim_unicode_whitespace(std::string_view text) {
  // begin == text.size() means no visible character has been seen yet, and an all-blank text
  // leaves the loop in that state.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = decode_utf8(text, pos);
    if (!cp) return std::nullopt;
    if (!is_unicode_whitespace(*cp)) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  if (begin == text.size()) return std::string_view{};
  return text.substr(begin, end - begin);
}

// The view points into v. The wrappers pass a temporary, which lives until the parser has
// returned.
std::optional<std::string_view> as_view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

bool boolean_switch_on(std::optional<std::string_view> value) {
  if (!value) return false;
  const auto trimmed = trim_unicode_whitespace(*value);
  // No accepted word is longer than "true", so longer values are rejected before lower-casing
  // copies them.
  if (!trimmed || trimmed->size() > 4) return false;
  const std::string lower = ascii_lower(*trimmed);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

bool cache_switch_on(std::optional<std::string_view> value) { return !(value && *value == "0"); }

bool exact_one_flag_on(std::optional<std::string_view> value) { return value && *value == "1"; }

std::optional<std::uint64_t> parse_u64_setting(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen: at v = 1844674407370955161 the digit 5 still passes
    // and 6 fails.
    if (v > (kMaxU64 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t mib_budget_bytes(std::optional<std::string_view> value, std::uint64_t default_mib) {
  const std::uint64_t mib = parse_u64_setting(value).value_or(default_mib);
  // From 2^44 MiB up the shift would lose high bits.
  if (mib > (kMaxU64 >> kMibShift)) return kMaxU64;
  return mib << kMibShift;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied because later changes to the environment may invalidate the pointer from getenv.
  return std::string(v);
}

bool env_boolean_switch(const char* name) { return boolean_switch_on(as_view(env_value(name))); }
bool env_cache_switch(const char* name) { return cache_switch_on(as_view(env_value(name))); }
bool env_exact_one_flag(const char* name) { return exact_one_flag_on(as_view(env_value(name))); }
std::optional<std::uint64_t> env_u64_setting(const char* name) { return parse_u64_setting(as_view(env_value(name))); }
std::uint64_t env_mib_budget(const char* name, std::uint64_t default_mib) {
  return mib_budget_bytes(as_view(env_value(name)), default_mib);
}

}  // namespace korvel::base
