// The error of the core records: property-name rules, node-id parsing and the like.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace korvel::core {

class CoreError {
 public:
  enum class Kind { Schema, Type, InvalidId, Invariant };

  CoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static CoreError schema(std::string m) { return {Kind::Schema, std::move(m)}; }
  static CoreError type(std::string m) { return {Kind::Type, std::move(m)}; }
  static CoreError invalid_id(std::string m) { return {Kind::InvalidId, std::move(m)}; }
  static CoreError invariant(std::string m) { return {Kind::Invariant, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "schema error: {}", "type error: {}", "invalid identifier: {}", "invariant violation: {}".
  std::string display() const;
  // Schema("msg"); the pretty form puts the quoted message on its own indented line.
  std::string debug(bool pretty = false) const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, CoreError>;

}  // namespace korvel::core
