/*
 * Keeps the running query's deadline and cancel flag in two thread-local slots, which scope
 * objects fill and restore. The read checks look at the flag before the clock and report either
 * one as a timeout.
 */
#include "korvel/read/read_deadline.h"

#include "korvel/read/commit_claim.h"

#include <utility>

namespace korvel::read {

namespace {
thread_local std::optional<ReadClock::time_point> t_deadline;
thread_local const std::atomic<bool>* t_cancel = nullptr;
}

std::optional<ReadClock::time_point>& deadline_slot() { return t_deadline; }

// The member starts with the new value, so one swap installs it and saves the old one. Scopes must
// therefore end in reverse order, on the thread that opened them.
ScopedReadDeadline::ScopedReadDeadline(std::optional<ReadClock::time_point> deadline) : previous_(deadline) {
  std::swap(previous_, t_deadline);
}

ScopedReadDeadline::~ScopedReadDeadline() { std::swap(previous_, t_deadline); }

std::optional<ReadClock::time_point> current_read_deadline() { return t_deadline; }

ScopedQueryCancel::ScopedQueryCancel(const std::atomic<bool>* flag) : previous_(flag) { std::swap(previous_, t_cancel); }
ScopedQueryCancel::~ScopedQueryCancel() { std::swap(previous_, t_cancel); }
const std::atomic<bool>* current_query_cancel() { return t_cancel; }
// The flag belongs to the caller that installed it, which lends it to the query for this claim.
bool claim_commit() {
  if (t_cancel == nullptr) return true;
  auto* flag = const_cast<std::atomic<bool>*>(t_cancel);
  bool down = false;
  // Succeeds only if the flag was still down, and leaves it raised, so query_cancelled is true
  // afterwards and a second claim fails.
  return flag->compare_exchange_strong(down, true);
}

bool query_cancelled() { return t_cancel != nullptr && t_cancel->load(std::memory_order_relaxed); }

bool read_deadline_reached() { return query_cancelled() || (t_deadline && ReadClock::now() >= *t_deadline); }

core::StorageResult<void> check_read_deadline() {
  if (read_deadline_reached()) return std::unexpected(core::StorageError::timeout());
  return {};
}

}  // namespace korvel::read
