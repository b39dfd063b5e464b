/*
 * Parses a whole JSON text up front into a flat token list, then serves typed reads by moving a
 * cursor along that list. JsonReader::open runs rapidjson once, with JsonTapeBuilder turning its
 * events into tokens, and reports malformed text before a reader exists. Numbers stay text until a
 * read converts them through parse_json_number, so the same token can serve as an integer or a
 * float. Typed scalar reads leave the cursor on a token they refuse, because error messages and
 * positions are taken from the current token.
 */
#include "korvel/core/json_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace korvel::core {

// Receives rapidjson's SAX events and appends them to the reader's token list. Parsing is in
// situ over a scratch copy of the text. A string resolves in place from its own first byte on, so
// one without escapes (the common case) and every number read the same in the document at the
// same offset, and their tokens point there; only a string that its escapes changed is kept, in
// the reader's arena.
struct JsonTapeBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonTapeBuilder> {
  JsonTapeBuilder(JsonReader& reader, rapidjson::InsituStringStream& stream, const char* scratch)
      : reader_(reader), stream_(stream), scratch_(scratch) {}

  // The stream has already consumed the token when its event arrives, so the recorded offset lies
  // just past it: in [12] the number ends at 3. Errors about the token are later placed there.
  bool push(JsonTokenKind kind) {
    reader_.tokens_.push_back({0, 0, static_cast<std::uint32_t>(stream_.Tell()), kind});
    return true;
  }
  bool push_text(JsonTokenKind kind, const char* text, rapidjson::SizeType length) {
    const auto at = static_cast<std::uint32_t>(text - scratch_);
    reader_.tokens_.push_back({at, length, static_cast<std::uint32_t>(stream_.Tell()), kind});
    return true;
  }
  // Compares the resolved bytes with the untouched source at the same offset. A tab written as an
  // escape differs, so that string goes to the arena. A string holding one escaped backslash
  // resolves to a single backslash, which equals the first source byte, so its token can still
  // point at the source with length 1.
  bool push_string(JsonTokenKind kind, const char* text, rapidjson::SizeType length) {
    const std::size_t at = static_cast<std::size_t>(text - scratch_);
    if (std::memcmp(reader_.source_.data() + at, text, length) == 0) return push_text(kind, text, length);
    const auto arena_at = static_cast<std::uint32_t>(reader_.arena_.size());
    reader_.arena_.append(text, length);
    reader_.tokens_.push_back({arena_at, length, static_cast<std::uint32_t>(stream_.Tell()), kind, true});
    return true;
  }
  // Returning false makes rapidjson stop with a general termination error; the flag is what lets
  // open tell this case from bad syntax. No token is pushed for the refused level.
  bool enter(JsonTokenKind kind) {
    if (++depth_ >= kJsonDepthBudget) {
      depth_exceeded_ = true;
      return false;
    }
    return push(kind);
  }

  bool Null() { return push(JsonTokenKind::Null); }
  bool Bool(bool b) { return push(b ? JsonTokenKind::True : JsonTokenKind::False); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return push_text(JsonTokenKind::Number, s, n); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return push_string(JsonTokenKind::String, s, n); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return push_string(JsonTokenKind::Key, s, n); }
  bool StartObject() { return enter(JsonTokenKind::BeginObject); }
  bool EndObject(rapidjson::SizeType) {
    // Undoes the step made in enter, so the budget limits containers open at one time, not their
    // total: a long array of small objects stays at depth 2.
    --depth_;
    return push(JsonTokenKind::EndObject);
  }
  bool StartArray() { return enter(JsonTokenKind::BeginArray); }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return push(JsonTokenKind::EndArray);
  }
  // Numbers arrive as text only (kParseNumbersAsStringsFlag); anything else is a parser fault.
  bool Default() { return false; }

  JsonReader& reader_;
  rapidjson::InsituStringStream& stream_;
  // Start of the scratch copy. Subtracting it from an event's pointer gives an offset that is
  // equally valid in the source, as in-situ decoding never moves where a string starts.
  const char* scratch_;
  int depth_ = 0;
  bool depth_exceeded_ = false;
};

namespace {

// The recursive parser is safe here: the handler refuses to enter a 128th level, which bounds
// rapidjson's recursion too.
constexpr unsigned kAsciiParseFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
// Used when the text has a byte of 0x80 or above, so that invalid UTF-8 inside a string fails the
// parse.
constexpr unsigned kParseFlags = kAsciiParseFlags | rapidjson::kParseValidateEncodingFlag;

// Encoding checks cost rapidjson a slow byte-by-byte path through every string, yet can only fail
// on a byte of 0x80 or above; a text without one skips them and parses to the same result.
bool is_ascii(std::string_view text) {
  // Collects the bits of every byte, eight at a time. Leftover bytes are folded into the lowest
  // byte, which the final mask also covers, so one test at the end is enough.
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void locate(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  if (offset > text.size()) offset = text.size();
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = offset - line_start + 1;
}

JsonError positioned(JsonError e, std::string_view text, std::size_t offset) {
  std::size_t line = 0, column = 0;
  locate(text, offset, line, column);
  e.at(line, column);
  return e;
}

// Decimal exponent of the first significant digit of a float text whose conversion was out of
// range: at least 0 means it overflowed, below 0 that it underflowed.
bool overflowed(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long magnitude = 0;
  bool found = false;
  long long position = 0;  // digits of the integer part seen so far
  std::size_t int_digits = 0;
  std::size_t j = i;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
  int_digits = j - i;
  for (std::size_t k = i; k < j && !found; ++k) {
    if (text[k] != '0') {
      // Power of ten of the first non-zero digit: in 120 it is the first of three digits, giving 3
      // - 0 - 1 = 2.
      magnitude = static_cast<long long>(int_digits - (k - i)) - 1;
      found = true;
    }
  }
  if (j < text.size() && text[j] == '.') {
    ++j;
    position = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      ++position;
      if (!found && text[j] != '0') {
        // After the point the power is negative: in 0.05 the 5 is the second digit, giving -2.
        magnitude = -position;
        found = true;
      }
      ++j;
    }
  }
  long long exponent = 0;
  if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
    ++j;
    bool negative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
    for (; j < text.size(); ++j) {
      // Further digits are dropped once the exponent reaches a billion, which keeps the sum from
      // overflowing on an absurdly long exponent.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[j] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // For 1e400 the sum is 0 + 400, an overflow; for 0.001e-400 it is -3 - 400, an underflow.
  return magnitude + exponent >= 0;
}

}  // namespace

// Integers are tried first so that 64-bit values stay exact. One that does not fit, such as
// 18446744073709551616, falls through and becomes a Float. The text must not be empty, since its
// first character is read unconditionally.
JsonResult<JsonNumber> parse_json_number(std::string_view text) {
  JsonNumber n;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const bool integral = text.find_first_of(".eE") == std::string_view::npos;
  // An integer zero has no sign, so -0 takes the float path to keep it.
  if (integral && text != "-0") {
    if (text[0] == '-') {
      auto [p, ec] = std::from_chars(first, last, n.i);
      if (ec == std::errc() && p == last) {
        n.kind = JsonNumber::Kind::Signed;
        return n;
      }
    } else {
      auto [p, ec] = std::from_chars(first, last, n.u);
      if (ec == std::errc() && p == last) {
        n.kind = JsonNumber::Kind::Unsigned;
        return n;
      }
    }
  }
  n.kind = JsonNumber::Kind::Float;
  auto [p, ec] = std::from_chars(first, last, n.f);
  // from_chars reports overflow and underflow with the same code and leaves the value unset, so
  // the text itself has to decide. Overflow is an error; underflow becomes a zero with the sign of
  // the text.
  if (ec == std::errc::result_out_of_range) {
    if (overflowed(text)) return std::unexpected(JsonError(JsonError::Kind::InvalidValue, "number out of range"));
    n.f = text[0] == '-' ? -0.0 : 0.0;
    return n;
  }
  // A conversion that stops early, with characters left over, is refused as well.
  if (ec != std::errc() || p != last) {
    return std::unexpected(JsonError(JsonError::Kind::Syntax, fmt::format("invalid number `{}`", text)));
  }
  return n;
}

JsonResult<JsonReader> JsonReader::open(std::string_view text) {
  // Tokens hold offsets and lengths in 32 bits, so a longer text could not be addressed.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonError(JsonError::Kind::Custom, "JSON document larger than 4 GiB"));
  }
  JsonReader r;
  r.source_ = text;
  // Small records run about one token per five bytes; a bigger guess is cheap, a regrowth is not.
  r.tokens_.reserve(text.size() / 4 + 4);
  // The in-situ copy ends at the first NUL byte; any NUL in a document is an error anyway (the
  // parse stops there and the rest counts as trailing characters). One scratch buffer per thread
  // serves every document, but a large one is not held on to after its parse.
  thread_local std::string scratch;
  constexpr std::size_t kKeptScratchBytes = 1 << 16;
  std::string large;
  std::string& buffer = text.size() <= kKeptScratchBytes ? scratch : large;
  buffer.assign(text);
  // The buffer pointer is taken after the assignment, which may reallocate. The stream finds its
  // end by the terminating NUL that std::string supplies.
  rapidjson::InsituStringStream stream(buffer.data());
  JsonTapeBuilder builder(r, stream, buffer.data());
  rapidjson::Reader parser;
  const rapidjson::ParseResult ok =
      is_ascii(text) ? parser.Parse<kAsciiParseFlags>(stream, builder) : parser.Parse<kParseFlags>(stream, builder);
  if (!ok) {
    const std::size_t offset = ok.Offset();
    // Tested first, because a refused level also surfaces as an ordinary parse failure with an
    // offset.
    if (builder.depth_exceeded_) {
      return std::unexpected(positioned(JsonError(JsonError::Kind::RecursionLimit, "recursion limit exceeded"), text, offset));
    }
    // Separates a text that ended too soon from a malformed one: for an array cut off after a
    // comma, the offset equals the text size and the result is Eof. rapidjson also calls a text
    // starting with NUL empty; that one is not just white space, so it goes on to the Syntax
    // error.
    if (ok.Code() == rapidjson::kParseErrorDocumentEmpty || offset >= text.size()) {
      bool only_space = true;
      for (char c : text) only_space = only_space && is_json_space(c);
      if (only_space || offset >= text.size()) {
        return std::unexpected(positioned(JsonError(JsonError::Kind::Eof, "EOF while parsing a value"), text, text.size()));
      }
    }
    return std::unexpected(positioned(JsonError(JsonError::Kind::Syntax, rapidjson::GetParseError_En(ok.Code())), text, offset));
  }
  // The parser stops right after the root value, so the rest is checked here against the original
  // text. With an empty object, a space and x, the scan starts at 2 and reports offset 3.
  for (std::size_t i = stream.Tell(); i < text.size(); ++i) {
    if (!is_json_space(text[i])) {
      return std::unexpected(positioned(JsonError(JsonError::Kind::TrailingCharacters, "trailing characters"), text, i));
    }
  }
  // A sentinel: the reads below do not step past it, so the cursor still has a token to look at
  // after the root value has been consumed.
  r.tokens_.push_back({0, 0, static_cast<std::uint32_t>(text.size()), JsonTokenKind::End});
  return r;
}

JsonTokenKind JsonReader::peek() const { return current().kind; }

// The position is the end of the current token, so callers must build the error before advancing,
// or move the cursor back first.
JsonError JsonReader::error(JsonError::Kind kind, std::string message) const {
  return positioned(JsonError(kind, std::move(message)), source_, current().end);
}

std::string JsonReader::describe_current() const {
  const Token& t = current();
  switch (t.kind) {
    case JsonTokenKind::Null: return "null";
    case JsonTokenKind::True: return "boolean `true`";
    case JsonTokenKind::False: return "boolean `false`";
    case JsonTokenKind::Number: {
      const std::string_view text = text_of(t);
      // The wording follows the conversion, not the look of the text: -0 and integers too large
      // for 64 bits are described as floating point, and so is a number that fails to convert.
      auto n = parse_json_number(text);
      if (n && n->kind != JsonNumber::Kind::Float) return fmt::format("integer `{}`", text);
      return fmt::format("floating point `{}`", text);
    }
    case JsonTokenKind::String: return fmt::format("string {:?}", std::string(text_of(t)));
    case JsonTokenKind::Key: return fmt::format("key {:?}", std::string(text_of(t)));
    case JsonTokenKind::BeginObject: return "map";
    case JsonTokenKind::BeginArray: return "sequence";
    case JsonTokenKind::EndObject:
    case JsonTokenKind::EndArray:
    case JsonTokenKind::End: return "end of value";
  }
  return "value";
}

JsonError JsonReader::invalid_type(std::string_view expected) const {
  return error(JsonError::Kind::InvalidType, fmt::format("invalid type: {}, expected {}", describe_current(), expected));
}
JsonError JsonReader::invalid_value(std::string_view unexpected, std::string_view expected) const {
  return error(JsonError::Kind::InvalidValue, fmt::format("invalid value: {}, expected {}", unexpected, expected));
}
JsonError JsonReader::invalid_length(std::size_t length, std::string_view expected) const {
  return error(JsonError::Kind::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected));
}

namespace {
// Lists the accepted names in backquotes; a single name stands alone, without the "one of" prefix.
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  std::string out = names.size() == 1 ? "" : "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}
}  // namespace

JsonError JsonReader::unknown_variant(std::string_view name, std::span<const std::string_view> expected) const {
  return error(JsonError::Kind::UnknownVariant, fmt::format("unknown variant `{}`, expected {}", name, one_of(expected)));
}
JsonError JsonReader::unknown_field(std::string_view name, std::span<const std::string_view> expected) const {
  return error(JsonError::Kind::UnknownField, fmt::format("unknown field `{}`, expected {}", name, one_of(expected)));
}
JsonError JsonReader::missing_field(std::string_view name) const {
  return error(JsonError::Kind::MissingField, fmt::format("missing field `{}`", name));
}
JsonError JsonReader::duplicate_field(std::string_view name) const {
  return error(JsonError::Kind::DuplicateField, fmt::format("duplicate field `{}`", name));
}
JsonError JsonReader::custom(std::string message) const { return error(JsonError::Kind::Custom, std::move(message)); }

JsonResult<void> JsonReader::read_null(std::string_view expected) {
  if (peek() != JsonTokenKind::Null) return std::unexpected(invalid_type(expected));
  ++pos_;
  return {};
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  const JsonTokenKind k = peek();
  if (k != JsonTokenKind::True && k != JsonTokenKind::False) return std::unexpected(invalid_type(expected));
  ++pos_;
  return k == JsonTokenKind::True;
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
  if (peek() != JsonTokenKind::Number) return std::unexpected(invalid_type(expected));
  auto n = parse_json_number(text_of(current()));
  // parse_json_number knows no position, so its error is rebuilt here with that of the current
  // token.
  if (!n) return std::unexpected(error(n.error().kind(), n.error().message()));
  ++pos_;
  return n;
}

// Accepts a number written as an integer from 0 to max. A negative one is an invalid value, while
// 1.0 is an invalid type even though it is whole.
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view type_name) {
  if (peek() != JsonTokenKind::Number) return std::unexpected(invalid_type(type_name));
  // read_number advances on success, so a number refused later for its range or kind needs the
  // cursor put back; otherwise the error would describe the next token.
  const std::size_t at = pos_;
  auto n = read_number(type_name);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      if (n->u <= max) return n->u;
      pos_ = at;
      return std::unexpected(invalid_value(fmt::format("integer `{}`", n->u), type_name));
    case JsonNumber::Kind::Signed:
      pos_ = at;
      return std::unexpected(invalid_value(fmt::format("integer `{}`", n->i), type_name));
    case JsonNumber::Kind::Float:
      pos_ = at;
      return std::unexpected(invalid_type(type_name));
  }
  return std::unexpected(invalid_type(type_name));
}

JsonResult<std::int64_t> JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view type_name) {
  if (peek() != JsonTokenKind::Number) return std::unexpected(invalid_type(type_name));
  const std::size_t at = pos_;
  auto n = read_number(type_name);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      // Non-negative integers arrive as Unsigned even for a signed read. The cast needs max to be
      // at least 0, which holds for the limits passed below: read_i8 gets 127 and refuses 200
      // here.
      if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
      pos_ = at;
      return std::unexpected(invalid_value(fmt::format("integer `{}`", n->u), type_name));
    case JsonNumber::Kind::Signed:
      if (n->i >= min && n->i <= max) return n->i;
      pos_ = at;
      return std::unexpected(invalid_value(fmt::format("integer `{}`", n->i), type_name));
    case JsonNumber::Kind::Float:
      pos_ = at;
      return std::unexpected(invalid_type(type_name));
  }
  return std::unexpected(invalid_type(type_name));
}

JsonResult<std::uint32_t> JsonReader::read_u32() {
  auto v = read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}
JsonResult<std::uint8_t> JsonReader::read_u8() {
  auto v = read_unsigned(std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}
JsonResult<std::int32_t> JsonReader::read_i32() {
  auto v = read_signed(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}
JsonResult<std::int8_t> JsonReader::read_i8() {
  auto v = read_signed(std::numeric_limits<std::int8_t>::min(), std::numeric_limits<std::int8_t>::max(), "i8");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int8_t>(*v);
}

// Integers are accepted too, and those beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
JsonResult<double> JsonReader::read_f64() {
  auto n = read_number("f64");
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned: return static_cast<double>(n->u);
    case JsonNumber::Kind::Signed: return static_cast<double>(n->i);
    case JsonNumber::Kind::Float: return n->f;
  }
  return n->f;
}

float json_number_to_f32(const JsonNumber& n) {
  double d = n.f;
  if (n.kind == JsonNumber::Kind::Unsigned) d = static_cast<double>(n.u);
  if (n.kind == JsonNumber::Kind::Signed) d = static_cast<double>(n.i);
  // Beyond the 32-bit range the nearest value is an infinity (the plain cast would be undefined);
  // below the midpoint between the largest float and 2^128 it is still the largest float.
  constexpr double kMax = std::numeric_limits<float>::max();
  // Doubles between the largest float and this midpoint round down to that float, so 3.4028235e38
  // stays finite. From the midpoint on the result is an infinity, as for 1e39, and not an error.
  constexpr double kMidpointAboveMax = 3.4028235677973366e38;
  if (d > kMax || d < -kMax) {
    const float limit = std::fabs(d) < kMidpointAboveMax ? std::numeric_limits<float>::max()
                                                         : std::numeric_limits<float>::infinity();
    return d > 0 ? limit : -limit;
  }
  return static_cast<float>(d);
}

JsonResult<float> JsonReader::read_f32() {
  auto n = read_number("f32");
  if (!n) return std::unexpected(n.error());
  return json_number_to_f32(*n);
}

// Hands out a view without copying. Its bytes lie in the document text, or in the reader's arena
// if escapes changed the string; read_string makes an owned copy instead.
JsonResult<std::string_view> JsonReader::read_string_view(std::string_view expected) {
  if (peek() != JsonTokenKind::String) return std::unexpected(invalid_type(expected));
  const std::string_view s = text_of(current());
  ++pos_;
  return s;
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  auto s = read_string_view(expected);
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) {
  if (peek() != JsonTokenKind::BeginObject) return std::unexpected(invalid_type(expected));
  ++pos_;
  return {};
}

// Steps past the key and leaves the cursor on its value, which the caller must read or skip before
// asking again; a value left unread gives the Syntax error. The closing brace is consumed and
// reported as no key, which ends the loop.
JsonResult<std::optional<std::string_view>> JsonReader::next_key() {
  // Bound before the cursor moves, so the text returned at the end is still that of the key.
  const Token& t = current();
  if (t.kind == JsonTokenKind::EndObject) {
    ++pos_;
    return std::nullopt;
  }
  if (t.kind != JsonTokenKind::Key) return std::unexpected(error(JsonError::Kind::Syntax, "expected a key"));
  ++pos_;
  return text_of(t);
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
  if (peek() != JsonTokenKind::BeginArray) return std::unexpected(invalid_type(expected));
  ++pos_;
  return {};
}

// Consumes the closing bracket but not an element: true means one is waiting at the cursor. A
// caller that does not read or skip it would get true for the same element again.
JsonResult<bool> JsonReader::next_element() {
  const JsonTokenKind k = peek();
  if (k == JsonTokenKind::EndArray) {
    ++pos_;
    return false;
  }
  if (k == JsonTokenKind::End || k == JsonTokenKind::EndObject || k == JsonTokenKind::Key) {
    return std::unexpected(error(JsonError::Kind::Syntax, "expected an array element"));
  }
  return true;
}

// Steps over one value of whatever size without recursion. A scalar takes one pass; for an array
// holding 1 and an empty object the depth runs 1, 1, 2, 1, 0 and the loop ends just past the
// closing bracket.
JsonResult<void> JsonReader::skip_value() {
  int depth = 0;
  do {
    switch (peek()) {
      case JsonTokenKind::BeginObject:
      case JsonTokenKind::BeginArray: ++depth; break;
      case JsonTokenKind::EndObject:
      case JsonTokenKind::EndArray:
        // A closing token at depth 0 belongs to the enclosing container, so there is no value to
        // skip, and the cursor stays on it.
        if (depth == 0) return std::unexpected(error(JsonError::Kind::Syntax, "expected a value"));
        --depth;
        break;
      case JsonTokenKind::End: return std::unexpected(error(JsonError::Kind::Eof, "EOF while parsing a value"));
      default: break;  // scalars, and keys inside the skipped object
    }
    ++pos_;
  } while (depth > 0);
  return {};
}

}  // namespace korvel::core
