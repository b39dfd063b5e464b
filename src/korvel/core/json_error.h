// The error of the JSON reader and writer: what went wrong and, for the reader, where.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>

namespace korvel::core {

class JsonError {
 public:
  enum class Kind {
    Syntax,              // malformed JSON text (includes invalid UTF-8 in a string)
    Eof,                 // the text ended inside a value, or was empty
    InvalidType,         // a JSON value of the wrong type for what was expected
    InvalidValue,        // right type, unacceptable value (e.g. an integer out of range)
    InvalidLength,       // an array of the wrong number of elements
    UnknownVariant,      // an enumeration name that is not one of its values
    UnknownField,        // an object key that is not accepted at this place
    MissingField,        // a required key is absent
    DuplicateField,      // a key occurs twice in one record
    TrailingCharacters,  // something other than white space after the value
    RecursionLimit,      // nested deeper than the reader's budget
    Custom,              // a record's own message
  };

  JsonError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // The description without the position.
  const std::string& message() const { return message_; }
  bool has_position() const { return line_ != 0; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // Records the position once; an inner position is never overwritten by an outer one.
  JsonError& at(std::size_t line, std::size_t column) {
    if (line_ == 0) {
      line_ = line;
      column_ = column;
    }
    return *this;
  }

  // The message, followed by " at line L column C" when the position is known.
  std::string display() const;
  std::string debug() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  Kind kind_;
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

}  // namespace korvel::core
