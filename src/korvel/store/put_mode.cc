/*
 * Compares the entity tag and version that a conditional put expects with those found.
 * check_update decides, and uses the two text helpers only to word a mismatch.
 */
#include "korvel/store/put_mode.h"

#include <fmt/format.h>

namespace korvel::store {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", quoted(*value)) : "None";
}

Result<void> check_update(const Update& expected, const std::optional<ObjectMeta>& found, const ObjectPath& path) {
  const std::optional<std::string> found_e_tag = found ? found->e_tag : std::nullopt;
  const std::optional<std::string> found_version = found ? found->version : std::nullopt;
  // An unset expectation passes. A set one cannot match a missing object, because an optional
  // holding a value never equals nullopt.
  const bool e_tag_ok = !expected.e_tag || expected.e_tag == found_e_tag;
  const bool version_ok = !expected.version || expected.version == found_version;
  if (e_tag_ok && version_ok) return {};
  return std::unexpected(StoreError::precondition(
      path.text(), fmt::format("CAS failed: expected e_tag={} version={}, found e_tag={} version={}",
                               optional_debug(expected.e_tag), optional_debug(expected.version),
                               optional_debug(found_e_tag), optional_debug(found_version))));
}

}  // namespace korvel::store
