// The checksum a manifest body carries of its own text. The writer ends every body with the member
// "body_xxh3": the XXH3-64 (seed 0) of every byte of the document before the comma that precedes
// it, written as a decimal number; the member is always the last one and nothing follows the
// closing brace. Bodies written before it existed have no such member and still read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/json_error.h"

namespace korvel::core {

inline constexpr std::string_view kManifestChecksumKey = "body_xxh3";

// The checksum of a body whose text so far (`open_body`) ends with its last member before it.
std::uint64_t manifest_body_checksum(std::string_view open_body);

// Checks a body's text against the checksum its reader found (nothing when the body has none).
JsonResult<void> check_manifest_body(std::string_view text, std::optional<std::uint64_t> stored);

}  // namespace korvel::core
