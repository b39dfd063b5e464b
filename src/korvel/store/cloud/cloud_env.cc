/*
 * Turns environment text into cloud-store settings. Callers pass an EnvLookup, and process_env
 * supplies the one that asks the real environment; the other functions work on that lookup or on a
 * value already read.
 */
#include "korvel/store/cloud/cloud_env.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "korvel/base/env.h"
#include "korvel/store/cloud/http_client.h"

namespace korvel::store::cloud {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> first_of(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto v = env(name)) return v;
  }
  return std::nullopt;
}

std::expected<std::chrono::milliseconds, std::string> connect_timeout_setting(
    const std::optional<std::string>& uri_value, const EnvLookup& env) {
  constexpr std::int64_t kMostMs = 3'600'000;
  const char* source = "connect_timeout_ms";
  // source follows the place the text came from, so the error names the setting to correct. A URI
  // value that is present but invalid is refused and does not fall back to the environment.
  std::optional<std::string> text = uri_value;
  if (!text) {
    source = "KORVEL_CONNECT_TIMEOUT_MS";
    text = env(source);
  }
  if (!text) return kDefaultConnectTimeout;
  std::int64_t ms = 0;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, ms);
  // from_chars stops at the first non-digit: "250ms" yields 250 but leaves at short of end, so it
  // is refused. Empty or overflowing text sets ec.
  if (ec != std::errc() || at != end || ms < 1 || ms > kMostMs) {
    return std::unexpected(
        fmt::format("{} must be a whole number of milliseconds from 1 to {}, not '{}'", source, kMostMs, *text));
  }
  return std::chrono::milliseconds(ms);
}

bool env_true(const std::optional<std::string>& value) {
  return value && base::boolean_switch_on(std::string_view(*value));
}

}  // namespace korvel::store::cloud
