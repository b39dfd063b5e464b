/*
 * Cuts UTF-8 text into lower-cased search terms in two passes. tokenize finds runs of alphanumeric
 * code points, and push_run_tokens divides each run where it changes between CJK and other
 * characters, then appends the terms to the caller's vector in text order. Both passes walk the
 * bytes through next_code_point. Lower-casing comes last, so all offsets count bytes of the
 * original text, whatever length the finished term has.
 */
#include "korvel/read/tokenizer.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace korvel::read {
namespace {

struct Decoded {
  char32_t c;
  std::size_t begin;
  std::size_t end;
};

// The next code point of `text` at `at`; an ill-formed sequence reads as U+FFFD, a separator.
Decoded next_code_point(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  // Reads s[i] without a bounds check, so `at` must lie below text.size(). The index moves on by
  // at least one byte even for an ill-formed sequence, which is what lets the callers' loops end.
  U8_NEXT(s, i, length, c);
  return Decoded{c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c), at, static_cast<std::size_t>(i)};
}

// Unicode default full lowercase of a whole string (root locale): multi-character mappings and
// Final_Sigma judged within `piece`.
std::string lowercase(std::string_view piece) {
  bool ascii = true;
  for (char ch : piece) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    std::string out(piece);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  std::string out;
  // The size is only a hint, as the result can grow: U+0130 takes two bytes, its lowercase three.
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(piece.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())), sink,
                            nullptr, status);
  // A failed mapping drops any partial output and keeps the term in its original case.
  if (U_FAILURE(status)) return std::string(piece);
  return out;
}

}  // namespace

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  // Lets ½ or ² join a run, so "x²" stays one term.
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

void push_run_tokens(std::string_view run, std::vector<std::string>& out) {
  // Most runs are plain ASCII words: one stretch, no CJK, lower-cased byte by byte.
  bool ascii = true;
  for (char ch : run) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    if (!run.empty()) out.push_back(lowercase(run));
    return;
  }
  std::size_t at = 0;
  while (at < run.size()) {
    const Decoded first = next_code_point(run, at);
    const bool cjk = is_cjk(first.c);
    // The code point boundaries of this maximal sub-run of one class.
    std::vector<std::size_t> bounds{first.begin, first.end};
    while (bounds.back() < run.size()) {
      const Decoded d = next_code_point(run, bounds.back());
      // The character that ends the stretch is not consumed; the outer loop decodes it again as
      // the start of the next one.
      if (is_cjk(d.c) != cjk) break;
      bounds.push_back(d.end);
    }
    const std::size_t chars = bounds.size() - 1;
    if (!cjk || chars == 1) {
      out.push_back(lowercase(run.substr(bounds.front(), bounds.back() - bounds.front())));
    } else {
      // Pair k spans bounds[k] to bounds[k + 2]. Three characters of three bytes give bounds 0, 3,
      // 6, 9 and the terms 0-6 and 3-9.
      for (std::size_t k = 0; k + 1 < chars; ++k)
        out.push_back(lowercase(run.substr(bounds[k], bounds[k + 2] - bounds[k])));
    }
    at = bounds.back();
  }
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::size_t run_begin = 0;
  bool in_run = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded d = next_code_point(text, at);
    const bool alnum = is_alphanumeric(d.c);
    if (alnum && !in_run) {
      run_begin = d.begin;
      in_run = true;
    } else if (!alnum && in_run) {
      push_run_tokens(text.substr(run_begin, d.begin - run_begin), out);
      in_run = false;
    }
    at = d.end;
  }
  // A run that reaches the end of the text meets no separator to close it.
  if (in_run) push_run_tokens(text.substr(run_begin), out);
  return out;
}

}  // namespace korvel::read
