#include "korvel/store/cloud/cloud_env.h"

#include <cstdlib>

#include "korvel/base/env.h"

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

bool env_true(const std::optional<std::string>& value) {
  return value && base::boolean_switch_on(std::string_view(*value));
}

}  // namespace korvel::store::cloud
