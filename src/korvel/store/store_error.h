// The error of every object-store operation. Callers branch on the kind (a create-only put that
// lost its race, a missing object, a failed compare-and-swap); the display text is what users see.
#pragma once

#include <expected>
#include <string>
#include <variant>

namespace korvel::store {

struct NotFound {
  std::string path;
  std::string cause;
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
struct AlreadyExists {
  std::string path;
  std::string cause;
  friend bool operator==(const AlreadyExists&, const AlreadyExists&) = default;
};
// A conditional write whose expectation did not hold.
struct Precondition {
  std::string path;
  std::string cause;
  friend bool operator==(const Precondition&, const Precondition&) = default;
};
struct NotImplemented {
  std::string operation;
  friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};
// Anything else: `store` names the store type (e.g. LocalFileObjectStore), `cause` what went wrong.
struct Generic {
  std::string store;
  std::string cause;
  friend bool operator==(const Generic&, const Generic&) = default;
};

class StoreError {
 public:
  using Kind = std::variant<NotFound, AlreadyExists, Precondition, NotImplemented, Generic>;

  StoreError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT(google-explicit-constructor)

  static StoreError not_found(std::string path, std::string cause) {
    return StoreError(Kind(NotFound{std::move(path), std::move(cause)}));
  }
  static StoreError already_exists(std::string path, std::string cause) {
    return StoreError(Kind(AlreadyExists{std::move(path), std::move(cause)}));
  }
  static StoreError precondition(std::string path, std::string cause) {
    return StoreError(Kind(Precondition{std::move(path), std::move(cause)}));
  }
  static StoreError not_implemented(std::string operation) {
    return StoreError(Kind(NotImplemented{std::move(operation)}));
  }
  static StoreError generic(std::string store, std::string cause) {
    return StoreError(Kind(Generic{std::move(store), std::move(cause)}));
  }

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind_); }
  bool is_not_found() const { return is<NotFound>(); }
  bool is_already_exists() const { return is<AlreadyExists>(); }
  bool is_precondition() const { return is<Precondition>(); }

  std::string display() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  Kind kind_;
};

template <class T>
using Result = std::expected<T, StoreError>;

// The text of an operating-system error number, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace korvel::store
