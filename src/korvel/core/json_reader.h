// A pull reader over one JSON document. The text is tokenized up front (by rapidjson's SAX parser
// in iterative mode, so hostile nesting cannot exhaust the stack) into a flat token list; the
// record readers then walk that list, read values by type, skip what they do not know and may
// return to a marked place (for records whose tag may come after the fields it governs).
//
// Every document gets a nesting budget of 128: each array or object entered spends one unit, so
// at most 127 levels are accepted. After the value only white space may follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/json_error.h"

namespace korvel::core {

inline constexpr int kJsonDepthBudget = 128;

enum class JsonTokenKind : std::uint8_t {
  Null, True, False, Number, String, Key, BeginObject, EndObject, BeginArray, EndArray, End
};

// A JSON number as its text classifies it.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned: below 2^64, no fraction or exponent
  std::int64_t i = 0;   // Signed: negative, not below -2^63, no fraction or exponent
  double f = 0.0;       // Float: everything else ("-0" included), the nearest double
};

class JsonReader {
 public:
  // Tokenizes the whole text; malformed JSON, invalid UTF-8 in a string, nesting beyond the
  // budget, an empty text and anything but white space after the value fail here. The text must
  // outlive the reader (it is read again only to place error messages).
  static JsonResult<JsonReader> open(std::string_view text);

  JsonTokenKind peek() const;
  bool at_end() const { return peek() == JsonTokenKind::End; }

  // Typed reads: a value of another JSON type fails with InvalidType naming `expected`.
  JsonResult<void> read_null(std::string_view expected = "unit");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  JsonResult<JsonNumber> read_number(std::string_view expected = "a number");
  // Integers within the type's range; a fraction or exponent is InvalidType, a value outside
  // the range InvalidValue.
  JsonResult<std::uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  JsonResult<std::uint32_t> read_u32();
  JsonResult<std::uint8_t> read_u8();
  JsonResult<std::int64_t> read_i64() { return read_signed(INT64_MIN, INT64_MAX, "i64"); }
  JsonResult<std::int32_t> read_i32();
  JsonResult<std::int8_t> read_i8();
  // Any number, as the nearest double / the nearest 32-bit float (an infinity beyond its range).
  JsonResult<double> read_f64();
  JsonResult<float> read_f32();
  // The string with its escapes resolved; the view lives as long as the reader.
  JsonResult<std::string_view> read_string_view(std::string_view expected = "a string");
  JsonResult<std::string> read_string(std::string_view expected = "a string");

  // Objects: begin_object, then next_key until it gives none (the closing brace is consumed).
  JsonResult<void> begin_object(std::string_view expected);
  JsonResult<std::optional<std::string_view>> next_key();
  // Arrays: begin_array, then next_element until it gives false (the closing bracket is consumed).
  JsonResult<void> begin_array(std::string_view expected);
  JsonResult<bool> next_element();

  // Skips one value of any kind.
  JsonResult<void> skip_value();

  // The current place, and a return to a place marked earlier in the same document.
  std::size_t mark() const { return pos_; }
  void seek(std::size_t mark) { pos_ = mark; }

  // Errors at the current token, with its position in the text.
  JsonError error(JsonError::Kind kind, std::string message) const;
  JsonError invalid_type(std::string_view expected) const;
  JsonError invalid_value(std::string_view unexpected, std::string_view expected) const;
  JsonError invalid_length(std::size_t length, std::string_view expected) const;
  JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected) const;
  JsonError unknown_field(std::string_view name, std::span<const std::string_view> expected) const;
  JsonError missing_field(std::string_view name) const;
  JsonError duplicate_field(std::string_view name) const;
  JsonError custom(std::string message) const;

  // Describes the current token for messages: null, boolean `true`, integer `5`, string "a", map.
  std::string describe_current() const;

  // Offsets are 32-bit: documents are limited to 4 GiB (as rapidjson's own sizes are).
  struct Token {
    std::uint32_t start;   // start of the text (strings, keys, numbers), in the document or the arena
    std::uint32_t length;  // of that text
    std::uint32_t end;     // offset in the document just after the token
    JsonTokenKind kind;
    bool in_arena = false;  // a string whose escapes were resolved: its text is in the arena
  };

 private:
  JsonReader() = default;

  const Token& current() const { return tokens_[pos_]; }
  std::string_view text_of(const Token& t) const {
    return (t.in_arena ? std::string_view(arena_) : source_).substr(t.start, t.length);
  }
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view type_name);
  JsonResult<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view type_name);

  friend struct JsonTapeBuilder;

  std::string_view source_;
  std::vector<Token> tokens_;  // ends with one End token
  std::string arena_;          // resolved strings that differ from their text in the document
  std::size_t pos_ = 0;
};

// Classifies and converts the text of one JSON number (as the tokenizer accepted it).
JsonResult<JsonNumber> parse_json_number(std::string_view text);
// The nearest 32-bit float of a number (an infinity beyond its range), as read_f32 gives it.
float json_number_to_f32(const JsonNumber& n);

}  // namespace korvel::core
