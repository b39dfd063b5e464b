// How the cloud stores read their settings from the environment: through a lookup function, so
// that building a configuration is testable without touching the process environment.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::store::cloud {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment; an empty value counts as unset.
EnvLookup process_env();

// The first of `names` that is set.
std::optional<std::string> first_of(const EnvLookup& env, std::initializer_list<std::string_view> names);

// How long a request waits for its connection: the URI's `connect_timeout_ms`, else
// KORVEL_CONNECT_TIMEOUT_MS, else the default; a whole number of milliseconds from 1 to one hour.
std::expected<std::chrono::milliseconds, std::string> connect_timeout_setting(
    const std::optional<std::string>& uri_value, const EnvLookup& env);

// An environment boolean: "1", "true", "yes", "on" in any case, after trimming.
bool env_true(const std::optional<std::string>& value);

}  // namespace korvel::store::cloud
