// A process-wide tally of how often named code sections run and how long they take, switched on
// by KORVEL_PROFILE_DUMP=1. While it is off a call site costs one read of a cached switch.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvel::core {

struct ProfileRecord {
  std::uint64_t count_ = 0;       // saturates at 2^64 - 1
  unsigned __int128 total_ = 0;   // nanoseconds, saturates at 2^128 - 1
};

// Reads the environment once; on only when the value is exactly "1".
bool profile_dump_enabled();

// Adds one sample to `name` (callers check profile_dump_enabled first).
void record_profile_sample(std::string_view name, unsigned __int128 nanoseconds);

// A copy of the table, for tests and diagnostics.
std::map<std::string, ProfileRecord, std::less<>> profile_table_snapshot();

struct ProfileSpan {
  std::string_view name_;
  std::chrono::steady_clock::time_point start_;
};

// Records the time since the span started (zero if the clock reads earlier than the start).
void profile_span_end(const ProfileSpan& span);
void profile_span_end(const ProfileSpan& span, std::chrono::steady_clock::time_point now);

// Starts a span when profiling is on and ends it on every way out of the scope.
class ScopedProfileSpan {
 public:
  explicit ScopedProfileSpan(std::string_view name) {
    if (profile_dump_enabled()) {
      span_ = ProfileSpan{name, std::chrono::steady_clock::now()};
      active_ = true;
    }
  }
  ~ScopedProfileSpan() {
    if (active_) profile_span_end(span_);
  }
  ScopedProfileSpan(const ScopedProfileSpan&) = delete;
  ScopedProfileSpan& operator=(const ScopedProfileSpan&) = delete;

 private:
  ProfileSpan span_{};
  bool active_ = false;
};

namespace detail {
// For tests: forget the cached switch so the environment is read again.
void reset_profile_switch_for_test();
}  // namespace detail

}  // namespace korvel::core
