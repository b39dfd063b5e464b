// The deadline of the running query, in a thread-local slot that the query installs for its
// duration (and that pool tasks of the query install again). Table fetches and label-scan batches
// check it, and so do the executors (through the query limits of the exec layer): one deadline for
// both. Outside a query the slot is empty and nothing is checked.
#pragma once

#include <atomic>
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

// The cancel flag of the running query (an asynchronous query whose caller gave up), in a slot of
// its own installed the same way. It counts wherever the deadline does, so a cancelled query
// stops at its next check, in the reads and in the executors alike.
class ScopedQueryCancel {
 public:
  explicit ScopedQueryCancel(const std::atomic<bool>* flag);
  ~ScopedQueryCancel();
  ScopedQueryCancel(const ScopedQueryCancel&) = delete;
  ScopedQueryCancel& operator=(const ScopedQueryCancel&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

bool query_cancelled();

// The calling thread's cancel flag, for pool tasks of the query to install again.
const std::atomic<bool>* current_query_cancel();

// True when a deadline is installed and the current instant is at or past it, or when the
// running query was cancelled.
bool read_deadline_reached();

// Timeout ("read query exceeded its deadline") once the current instant is at or past the
// deadline, or once the query was cancelled (whose caller never sees the message).
core::StorageResult<void> check_read_deadline();

}  // namespace korvel::read
