// Small UTF-8 text helpers of the vault parser: Unicode trimming, lossy decoding and the
// per-character lower-case mapping that slugs use.
#pragma once

#include <string>
#include <string_view>

namespace korvel::vault {

// `text` without leading and trailing Unicode white space (invalid bytes count as non-space).
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// `bytes` as text: every byte that does not start a well-formed UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the full Unicode lower-case mapping of one character, without context rules (a
// capital sigma always becomes 'σ').
void append_lower(std::string& out, char32_t c);

void append_utf8(std::string& out, char32_t c);

}  // namespace korvel::vault
