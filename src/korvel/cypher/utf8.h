// Strict UTF-8 decoding of one character, for string literals and quoted names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel::cypher {

// The code point of the UTF-8 sequence at `position`, or -1 when the position is at or past the
// end, holds a continuation byte, or starts a sequence that is truncated, overlong, a surrogate
// or above U+10FFFF.
std::int32_t decode_utf8_at(const char* bytes, std::size_t length, std::size_t position);

// Number of bytes the UTF-8 form of a valid code point takes (1 to 4).
std::size_t utf8_length(std::int32_t code_point);

void append_utf8(std::string& out, std::int32_t code_point);

}  // namespace korvel::cypher
