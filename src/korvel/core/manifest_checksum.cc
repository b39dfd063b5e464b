/*
 * Ties a manifest body to its own text. The number read from the body passes only when the text
 * ends in exactly the member the writer would have produced and the bytes before that member hash
 * to the same number.
 */
#include "korvel/core/manifest_checksum.h"

#include <fmt/format.h>

#include "korvel/base/hash.h"

namespace korvel::core {

std::uint64_t manifest_body_checksum(std::string_view open_body) { return base::xxh3_64(open_body); }

JsonResult<void> check_manifest_body(std::string_view text, std::optional<std::uint64_t> stored) {
  if (!stored) return {};
  // The member as the writer puts it: last, with nothing around it.
  const std::string member = fmt::format(",\"{}\":{}}}", kManifestChecksumKey, *stored);
  // The comparison is byte for byte, so a space or a final newline fails here even though the JSON
  // still parses.
  if (!text.ends_with(member))
    return std::unexpected(JsonError(JsonError::Kind::Custom,
                                     fmt::format("checksum member `{}` is not the last of the body", kManifestChecksumKey)));
  // For `{"epoch":4,"body_xxh3":7}` the hashed part is `{"epoch":4`, without the comma.
  const std::uint64_t computed = manifest_body_checksum(text.substr(0, text.size() - member.size()));
  if (computed != *stored)
    return std::unexpected(JsonError(
        JsonError::Kind::Custom,
        fmt::format("checksum mismatch: the body says {}, its text hashes to {}", *stored, computed)));
  return {};
}

}  // namespace korvel::core
