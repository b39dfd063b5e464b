// Text functions: case mapping, trims, left, right, substring, replace and split. Lengths and
// offsets count characters (Unicode scalar values), never bytes.
#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "korvel/base/ascii_text.h"
#include "korvel/exec/functions/scalar_function_call.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/values/text_characters.h"
#include "korvel/exec/values/text_trim.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

// These signatures open the error messages, so that a failure shows the expected form of the call.
constexpr std::string_view kLeftSignature = "left(string, length)";
constexpr std::string_view kRightSignature = "right(string, length)";
constexpr std::string_view kSubstringSignature = "substring(string, start[, length])";

// replace() is the one text function whose result can grow as the product of its arguments'
// sizes; past this many bytes it is refused instead of exhausting memory.
constexpr std::uint64_t kReplaceMaxBytes = std::uint64_t{1} << 30;

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// comparison.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full case mapping in the root locale: one character may become several (ß upper-cases to SS).
template <bool Upper>
ScalarResult case_mapping(ScalarCall& call) {
  auto* text = call.arg(0).get_if<std::string>();
  if (text == nullptr) return RuntimeValue::null();
  if (is_ascii(*text)) {
    // ASCII text keeps its length under case mapping, so it is changed in place and the argument's
    // own buffer becomes the result, without going through ICU.
    for (char& c : *text) {
      if (!Upper) c = base::ascii_lower(c);
      else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return RuntimeValue::string(std::move(*text));
  }
  std::string out;
  // The size passed is only a starting capacity; the string grows when the mapped text is longer
  // than the input.
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text->size()));
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(text->data(), static_cast<std::int32_t>(text->size()));
  if constexpr (Upper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  }
  // ICU fails only on text past its 32-bit length limit; such text is left as it is.
  if (U_FAILURE(status)) return RuntimeValue::string(std::move(*text));
  return RuntimeValue::string(std::move(out));
}

template <bool Leading, bool Trailing>
ScalarResult trim_function(ScalarCall& call) {
  const auto* text = call.arg(0).get_if<std::string>();
  if (text == nullptr) return RuntimeValue::null();
  // The trims only narrow a view into the argument, so the result has to be copied into a string
  // of its own.
  std::string_view view = *text;
  if constexpr (Leading) view = trim_leading_whitespace(view);
  if constexpr (Trailing) view = trim_trailing_whitespace(view);
  return RuntimeValue::string(std::string(view));
}

// left and right: the first or last n characters.
template <bool FromLeft>
ScalarResult left_or_right(ScalarCall& call) {
  const std::string_view signature = FromLeft ? kLeftSignature : kRightSignature;
  // A null text is let through here and gives null below before the length's type is looked at:
  // left(null, 'x') is null, while left(1, null) fails.
  if (call.count() != 2 || (!call.arg(0).is_null() && call.arg(0).get_if<std::string>() == nullptr))
    return call.fail(fmt::format("{} expects a string and an integer", signature));
  if (call.arg(0).is_null() || call.arg(1).is_null()) return RuntimeValue::null();
  const auto* n = call.arg(1).get_if<std::int64_t>();
  if (n == nullptr) return call.fail(fmt::format("{} expects an integer, got {}", signature, call.arg(1).type_name()));
  if (*n < 0) return call.fail(fmt::format("{}: length must be non-negative", signature));

  const std::string& text = *call.arg(0).get_if<std::string>();
  // Holds the byte offset at which each character starts and, last, the size of the text, so there
  // is one entry more than characters and starts[chars] is valid. For 'añb' it is 0, 1, 3, 4.
  const std::vector<std::size_t> starts = character_starts(text);
  const std::size_t chars = starts.size() - 1;
  // A length beyond the text takes all of it. For 'añb' and 2, left cuts at starts[2] = 3 and
  // gives 'añ', while right begins at starts[3 - 2] = 1 and gives 'ñb'.
  const std::size_t take = std::min(static_cast<std::uint64_t>(*n), static_cast<std::uint64_t>(chars));
  if (FromLeft) return RuntimeValue::string(text.substr(0, starts[take]));
  return RuntimeValue::string(text.substr(starts[chars - take]));
}

// Null for a Null argument, the argument for a non-negative Integer, and an error otherwise.
std::expected<std::optional<std::uint64_t>, EvalError> offset_argument(ScalarCall& call, const RuntimeValue& v,
                                                                       std::string_view what) {
  if (v.is_null()) return std::nullopt;
  const auto* i = v.get_if<std::int64_t>();
  if (i == nullptr) return call.fail(fmt::format("{} expects an integer, got {}", kSubstringSignature, v.type_name()));
  if (*i < 0) return call.fail(fmt::format("{}: {} must be non-negative", kSubstringSignature, what));
  return static_cast<std::uint64_t>(*i);
}

ScalarResult fn_substring(ScalarCall& call) {
  if ((call.count() != 2 && call.count() != 3) || call.arg(0).get_if<std::string>() == nullptr) {
    // The count is tested first because a call without arguments also gets here and has no arg(0)
    // to look at.
    if (call.count() > 0 && call.arg(0).is_null()) return RuntimeValue::null();
    return call.fail(fmt::format("{} expects a string and integer offsets", kSubstringSignature));
  }
  // The start is settled before the length is examined, so a null start gives null whatever the
  // length is.
  KORVEL_ASSIGN_OR_RETURN(const auto start, offset_argument(call, call.arg(1), "start"));
  if (!start) return RuntimeValue::null();

  const std::string& text = *call.arg(0).get_if<std::string>();
  const std::vector<std::size_t> starts = character_starts(text);
  const std::size_t chars = starts.size() - 1;
  // A start past the end is moved to the end and gives an empty string, not an error.
  const std::size_t from = std::min(*start, static_cast<std::uint64_t>(chars));
  std::size_t to = chars;
  if (call.count() == 3) {
    KORVEL_ASSIGN_OR_RETURN(const auto length, offset_argument(call, call.arg(2), "length"));
    if (!length) return RuntimeValue::null();
    // The length is limited to the characters left before it is added, so the sum cannot overflow:
    // substring('hello', 3, 10) takes min(10, 2) = 2 characters and gives 'lo'.
    to = from + std::min(*length, static_cast<std::uint64_t>(chars - from));
  }
  return RuntimeValue::string(text.substr(starts[from], starts[to] - starts[from]));
}

ScalarResult fn_replace(ScalarCall& call) {
  constexpr std::string_view kMessage = "replace(string, search, replacement) expects three strings";
  if (call.count() != 3) return call.fail(std::string(kMessage));
  // Nulls are looked for before the types, so replace(null, 1, 'x') is null and not an error.
  if (std::any_of(call.args_.begin(), call.args_.end(), [](const RuntimeValue& v) { return v.is_null(); }))
    return RuntimeValue::null();
  const auto* text = call.arg(0).get_if<std::string>();
  const auto* search = call.arg(1).get_if<std::string>();
  const auto* replacement = call.arg(2).get_if<std::string>();
  if (text == nullptr || search == nullptr || replacement == nullptr) return call.fail(std::string(kMessage));

  // Sized before anything is built: the occurrences, or with an empty search every character.
  std::vector<std::size_t> starts;
  std::uint64_t hits = 0;
  if (search->empty()) {
    starts = character_starts(*text);
    // The closing offset counts too, which makes one insertion more than there are characters:
    // 'ab' with '-' has 3 hits and becomes '-a-b-'.
    hits = starts.size();
  } else {
    // Matches do not overlap: 'aa' is found once in 'aaa', as the search resumes behind the match.
    // The loop that builds the result must step the same way, or the size computed here would not
    // fit it.
    for (std::size_t hit = text->find(*search); hit != std::string::npos;
         hit = text->find(*search, hit + search->size()))
      ++hits;
  }
  // The products can exceed 64 bits, hence the wide type. Replacing 'an' by 'xyz' in 'banana'
  // removes 4 bytes and adds 6, so 6 - 4 + 6 = 8. The subtraction cannot go below zero, because
  // separate matches never cover more than the text.
  const auto removed = static_cast<unsigned __int128>(search->empty() ? 0 : hits) * search->size();
  const auto result_bytes = text->size() - removed + static_cast<unsigned __int128>(hits) * replacement->size();
  HeldMemory held;
  // The budget is charged before the fixed limit is tested, so a result over both fails as a
  // budget error. Sizes past 64 bits are capped so that the cast cannot shrink them.
  KORVEL_TRY(held.add_for_value(
      result_bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(result_bytes), call.span_));
  if (result_bytes > kReplaceMaxBytes)
    return call.fail(fmt::format("replace(): the result would be longer than {} bytes", kReplaceMaxBytes));

  std::string out;
  out.reserve(static_cast<std::size_t>(result_bytes));
  if (search->empty()) {
    // The replacement goes before every character and once more at the end.
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      out += *replacement;
      out.append(*text, starts[i], starts[i + 1] - starts[i]);
    }
    out += *replacement;
    return RuntimeValue::string(std::move(out));
  }
  // This is the end of the last match: the text from here to the next hit is copied unchanged,
  // then the replacement follows.
  std::size_t at = 0;
  for (std::size_t hit = text->find(*search); hit != std::string::npos; hit = text->find(*search, at)) {
    out.append(*text, at, hit - at);
    out += *replacement;
    at = hit + search->size();
  }
  // Copies what follows the last match; without any match that is the whole text.
  out.append(*text, at);
  return RuntimeValue::string(std::move(out));
}

ScalarResult fn_split(ScalarCall& call) {
  constexpr std::string_view kMessage = "split(string, delimiter) expects two strings";
  if (call.count() != 2) return call.fail(std::string(kMessage));
  if (call.arg(0).is_null()) return RuntimeValue::null();
  const auto* text = call.arg(0).get_if<std::string>();
  const auto* delimiter = call.arg(1).get_if<std::string>();
  if (text == nullptr || delimiter == nullptr) {
    // A null delimiter gives null even when the text is not a string.
    if (call.arg(1).is_null()) return RuntimeValue::null();
    return call.fail(std::string(kMessage));
  }

  core::RuntimeList pieces;
  HeldMemory held;  // the pieces, against the query's budget while they are cut
  // An empty delimiter cuts the text into its characters, so an empty text gives an empty list.
  // With any other delimiter an empty text gives a list holding one empty string.
  if (delimiter->empty()) {
    const std::vector<std::size_t> starts = character_starts(*text);
    // The number of pieces is known here, so they are charged at once, together with the offsets.
    KORVEL_TRY(held.add_for_value(starts.size() * (sizeof(RuntimeValue) + sizeof(std::size_t)), call.span_));
    pieces.reserve(starts.size() - 1);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
      pieces.push_back(RuntimeValue::string(text->substr(starts[i], starts[i + 1] - starts[i])));
    return RuntimeValue::list(std::move(pieces));
  }
  std::size_t at = 0;
  for (std::size_t hit = text->find(*delimiter); hit != std::string::npos; hit = text->find(*delimiter, at)) {
    // Neighbouring delimiters, and one at either end, leave empty pieces: 'a,,b' cut at ',' gives
    // 'a', '' and 'b'.
    pieces.push_back(RuntimeValue::string(text->substr(at, hit - at)));
    // The number of pieces is not known in advance, so each is charged as it is cut, and a text
    // with very many delimiters stops as soon as the budget is passed.
    KORVEL_TRY(held.add_for_value(sizeof(RuntimeValue) + estimate_value_bytes(pieces.back()), call.span_));
    at = hit + delimiter->size();
  }
  pieces.push_back(RuntimeValue::string(text->substr(at)));
  return RuntimeValue::list(std::move(pieces));
}

constexpr ScalarFunctionEntry kEntries[] = {
    {"toupper", ScalarArity::kOne, case_mapping<true>},
    {"tolower", ScalarArity::kOne, case_mapping<false>},
    {"trim", ScalarArity::kOne, trim_function<true, true>},
    {"ltrim", ScalarArity::kOne, trim_function<true, false>},
    {"rtrim", ScalarArity::kOne, trim_function<false, true>},
    {"left", ScalarArity::kOwn, left_or_right<true>},
    {"right", ScalarArity::kOwn, left_or_right<false>},
    {"substring", ScalarArity::kOwn, fn_substring},
    {"replace", ScalarArity::kOwn, fn_replace},
    {"split", ScalarArity::kOwn, fn_split},
};

}  // namespace

std::span<const ScalarFunctionEntry> text_functions() { return kEntries; }

}  // namespace korvel::exec
