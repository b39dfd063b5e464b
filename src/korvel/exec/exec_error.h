// The one error of query execution and the evaluation error it wraps. Its display is the text the
// query pipeline shows after its own prefix.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "korvel/core/storage_error.h"
#include "korvel/cypher/token.h"

namespace korvel::exec {

// A failure of evaluating the expression at `span` of the query text.
struct EvalError {
  std::string message_;
  cypher::Span span_;
  // Evaluation of a long list stopped at the query's deadline or cancel: the query's timeout,
  // not an evaluation failure (the message is never shown).
  bool timeout_ = false;
  // The message is the whole text of a failed read the evaluation made (a pattern form's subplan),
  // shown as it is.
  bool verbatim_ = false;

  static EvalError stopped(cypher::Span span) { return EvalError{"query stopped", span, true}; }
  // The failure of a subplan run for the expression at `span`: a timeout stays a timeout, any
  // other error keeps its text.
  static EvalError caused_by(const class ExecError& error, cypher::Span span);

  // "EvalError: <message> at [start..end)"
  std::string display() const;
  friend bool operator==(const EvalError&, const EvalError&) = default;
};

class ExecError {
 public:
  struct Eval {
    EvalError error_;
    friend bool operator==(const Eval&, const Eval&) = default;
  };
  struct Storage {
    core::StorageError error_;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct Runtime {
    std::string message_;
    friend bool operator==(const Runtime&, const Runtime&) = default;
  };
  struct ConstraintViolation {
    std::string message_;
    friend bool operator==(const ConstraintViolation&, const ConstraintViolation&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct RowCapExceeded {
    std::uint64_t cap_ = 0;
    friend bool operator==(const RowCapExceeded&, const RowCapExceeded&) = default;
  };

  // Alternatives in the declared order of the variants.
  using Variant = std::variant<Eval, Storage, Runtime, ConstraintViolation, Timeout, RowCapExceeded>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ExecError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  // Wrapping at `return`: a storage error of any kind, the deadline included, stays a storage error.
  // An evaluation stopped at the deadline or cancel becomes Timeout.
  ExecError(EvalError e)  // NOLINT(google-explicit-constructor)
      : value_(e.timeout_ ? Variant(Timeout{}) : Variant(Eval{std::move(e)})) {}
  ExecError(core::StorageError e) : value_(Storage{std::move(e)}) {}  // NOLINT(google-explicit-constructor)

  static ExecError runtime(std::string m) { return Runtime{std::move(m)}; }
  static ExecError constraint_violation(std::string m) { return ConstraintViolation{std::move(m)}; }
  static ExecError timeout() { return Timeout{}; }
  static ExecError row_cap_exceeded(std::uint64_t cap) { return RowCapExceeded{cap}; }
  // For the reads whose passed deadline is the query's timeout: the storage deadline error becomes
  // Timeout, every other storage error is wrapped unchanged.
  static ExecError from_deadline_checked_read(core::StorageError e);

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value_); }

  std::string display() const;
  friend bool operator==(const ExecError&, const ExecError&) = default;

 private:
  Variant value_;
};

template <class T>
using ExecResult = std::expected<T, ExecError>;

}  // namespace korvel::exec
