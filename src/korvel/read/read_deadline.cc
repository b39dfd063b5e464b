#include "korvel/read/read_deadline.h"

namespace korvel::read {

namespace {
thread_local std::optional<ReadClock::time_point> t_deadline;
}

ScopedReadDeadline::ScopedReadDeadline(std::optional<ReadClock::time_point> deadline) : previous_(t_deadline) {
  t_deadline = deadline;
}

ScopedReadDeadline::~ScopedReadDeadline() { t_deadline = previous_; }

std::optional<ReadClock::time_point> current_read_deadline() { return t_deadline; }

core::StorageResult<void> check_read_deadline() {
  if (t_deadline && ReadClock::now() >= *t_deadline) return std::unexpected(core::StorageError::timeout());
  return {};
}

}  // namespace korvel::read
