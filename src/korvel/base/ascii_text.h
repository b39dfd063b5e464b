// ASCII-only case folding: function and procedure names and the keywords and option words that
// ignore case ignore the case of ASCII letters and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace korvel::base {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `text` equals `lower` (written in lower case) once its ASCII letters are lower-cased.
inline bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

}  // namespace korvel::base
