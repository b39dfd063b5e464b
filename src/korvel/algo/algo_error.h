// The error of the graph algorithms and their projection: a bad argument (the CALL layer reports
// it as an evaluation error), a storage failure, or the query deadline.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "korvel/base/result.h"
#include "korvel/core/storage_error.h"

namespace korvel::algo {

inline constexpr std::string_view kTimeoutMessage = "query exceeded the configured timeout";

class AlgoError {
 public:
  enum class Kind { Argument, Storage, Timeout };

  static AlgoError argument(std::string message) { return AlgoError(Kind::Argument, std::move(message), {}); }
  static AlgoError timeout() { return AlgoError(Kind::Timeout, std::string(kTimeoutMessage), {}); }
  // A storage deadline becomes the query timeout; every other storage error is kept.
  static AlgoError from_storage(core::StorageError error);

  Kind kind() const { return kind_; }
  // The argument message, the timeout text, or the storage error's display.
  const std::string& message() const { return message_; }
  std::string display() const { return message_; }
  const std::optional<core::StorageError>& storage() const { return storage_; }

 private:
  AlgoError(Kind kind, std::string message, std::optional<core::StorageError> storage)
      : kind_(kind), message_(std::move(message)), storage_(std::move(storage)) {}
  Kind kind_;
  std::string message_;
  std::optional<core::StorageError> storage_;
};

template <class T>
using Result = std::expected<T, AlgoError>;

// Fails with the timeout when the running query's deadline has passed.
Result<void> check_deadline();

}  // namespace korvel::algo
