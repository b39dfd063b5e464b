/*
 * Turns storage timeouts and an expired read deadline into one identical timeout error, and wraps
 * other storage failures with their display text.
 */
#include "korvel/algo/algo_error.h"

#include "korvel/read/read_deadline.h"

namespace korvel::algo {

AlgoError AlgoError::from_storage(core::StorageError error) {
  if (error.is<core::StorageError::Timeout>()) return timeout();
  // Taken before the error is moved into the result.
  std::string text = error.display();
  return AlgoError(Kind::Storage, std::move(text), std::move(error));
}

Result<void> check_deadline() {
  if (read::read_deadline_reached()) return std::unexpected(AlgoError::timeout());
  return {};
}

}  // namespace korvel::algo
