// Environment switches and settings. The parsing rules are pure functions of the variable's value
// (none when unset) so they can be tested without touching the process environment; the `env_`
// wrappers read the variable each time they are called. Callers decide how often to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::base {

// Boolean switch: on when the value is valid UTF-8 and, trimmed of Unicode white space at both
// ends and ASCII-lower-cased, is exactly "1", "on", "yes" or "true".
bool boolean_switch_on(std::optional<std::string_view> value);

// Cache switch: on unless the value is exactly the one character "0" (" 0", "00", "off" leave
// it on, as does an unset variable).
bool cache_switch_on(std::optional<std::string_view> value);

// Strict flag: on only when the value is exactly "1", with no trimming.
bool exact_one_flag_on(std::optional<std::string_view> value);

// An unsigned 64-bit decimal: an optional single leading '+', then one or more ASCII digits and
// nothing else, at most 18446744073709551615. Anything else (unset, empty, blanks, '-', too
// large) gives none; callers pick their default.
std::optional<std::uint64_t> parse_u64_setting(std::optional<std::string_view> value);

// A byte budget given in MiB: the parsed number times 2^20, saturating at 2^64 - 1; an unset or
// unparsable value gives `default_mib` MiB. Zero is accepted and gives 0 bytes.
std::uint64_t mib_budget_bytes(std::optional<std::string_view> value, std::uint64_t default_mib);

// The variable's value, or none when it is unset.
std::optional<std::string> env_value(const char* name);

bool env_boolean_switch(const char* name);
bool env_cache_switch(const char* name);
bool env_exact_one_flag(const char* name);
std::optional<std::uint64_t> env_u64_setting(const char* name);
std::uint64_t env_mib_budget(const char* name, std::uint64_t default_mib);

}  // namespace korvel::base
