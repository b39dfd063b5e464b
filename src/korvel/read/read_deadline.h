// The deadline of the running query, in a thread-local slot that the query installs for its
// duration (and that pool tasks of the query install again). Table fetches and label-scan batches
// check it, and so do the executors (through the query limits of the exec layer): one deadline for
// both. Outside a query the slot is empty and nothing is checked.
#pragma once

#include <chrono>
#include <optional>

#include "korvel/core/storage_error.h"

namespace korvel::read {

using ReadClock = std::chrono::steady_clock;

// The calling thread's deadline slot. Scopes exchange their value into it on entry and back on
// exit, so an enclosing scope's value returns when a nested one ends.
std::optional<ReadClock::time_point>& deadline_slot();

// Installs `deadline` (an empty one included) for its lifetime and restores what was there before.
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

// True when a deadline is installed and the current instant is at or past it.
bool read_deadline_reached();

// Timeout ("read query exceeded its deadline") once the current instant is at or past the
// deadline.
core::StorageResult<void> check_read_deadline();

}  // namespace korvel::read
