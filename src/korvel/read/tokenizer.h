// The terms of full-text scoring: lower-cased words of letters and digits, with Chinese, Japanese
// and Korean script (written without spaces) cut into overlapping two-character terms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::read {

// The terms of `text` in order, one per occurrence. Every code point that is not alphanumeric
// (an ASCII letter or digit, or at or above U+0080 Alphabetic or of category Nd, Nl or No) is a
// separator and is dropped.
std::vector<std::string> tokenize(std::string_view text);

// Appends the terms of one run of alphanumeric characters: each maximal stretch of non-CJK
// characters as one lower-cased term; a lone CJK character as itself; n >= 2 adjacent CJK
// characters as the n - 1 overlapping pairs.
void push_run_tokens(std::string_view run, std::vector<std::string>& out);

// Whether `c` belongs to one of the CJK blocks cut into pairs (Hiragana and Katakana, the CJK
// unified and compatibility ideographs with Extensions A and B, Hangul syllables).
bool is_cjk(char32_t c);
bool is_alphanumeric(char32_t c);

}  // namespace korvel::read
