// The read deadline of the running query, in a thread-local slot that the query installs for its
// duration (and that pool tasks of the query install again). Table fetches and label-scan batches
// check it; outside a query nothing is checked.
#pragma once

#include <chrono>
#include <optional>

#include "korvel/core/storage_error.h"

namespace korvel::read {

using ReadClock = std::chrono::steady_clock;

class ScopedReadDeadline {
 public:
  explicit ScopedReadDeadline(std::optional<ReadClock::time_point> deadline);
  ~ScopedReadDeadline();
  ScopedReadDeadline(const ScopedReadDeadline&) = delete;
  ScopedReadDeadline& operator=(const ScopedReadDeadline&) = delete;

 private:
  std::optional<ReadClock::time_point> previous_;
};

std::optional<ReadClock::time_point> current_read_deadline();

// Timeout ("read query exceeded its deadline") once the current instant is at or past the
// deadline.
core::StorageResult<void> check_read_deadline();

}  // namespace korvel::read
