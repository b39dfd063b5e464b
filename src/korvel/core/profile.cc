/*
 * Keeps the process-wide tally behind the profile spans. A span that ends turns its clock
 * difference into nanoseconds and adds them to the record under its name. One mutex guards the
 * table for updates and for the snapshot copy; the on/off switch is a separate atomic, so asking
 * it takes no lock.
 */
#include "korvel/core/profile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace korvel::core {
namespace {

enum : std::uint8_t { kUnread = 0, kOff = 1, kOn = 2 };
std::atomic<std::uint8_t> g_switch{kUnread};

struct ProfileTable {
  std::mutex mutex;
  std::map<std::string, ProfileRecord, std::less<>> records;
};

// Because the table is never destroyed, a span that ends during static destruction still finds a
// live mutex and map.
ProfileTable& table() {
  static ProfileTable* t = new ProfileTable();  // kept for the life of the process
  return *t;
}

}  // namespace

bool profile_dump_enabled() {
  std::uint8_t state = g_switch.load(std::memory_order_relaxed);
  if (state == kUnread) {
    const char* value = std::getenv("KORVEL_PROFILE_DUMP");
    state = (value != nullptr && std::strcmp(value, "1") == 0) ? kOn : kOff;
    g_switch.store(state, std::memory_order_relaxed);
  }
  return state == kOn;
}

void record_profile_sample(std::string_view name, unsigned __int128 nanoseconds) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.records.find(name);
  if (it == t.records.end()) it = t.records.emplace(std::string(name), ProfileRecord{}).first;
  ProfileRecord& r = it->second;
  if (r.count_ != std::numeric_limits<std::uint64_t>::max()) ++r.count_;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  // Tested by subtraction because the sum itself would wrap: with a total of max - 5, a sample of
  // 5 gives exactly max and a sample of 6 is clamped to it.
  r.total_ = nanoseconds > max - r.total_ ? max : r.total_ + nanoseconds;
}

std::map<std::string, ProfileRecord, std::less<>> profile_table_snapshot() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.records;
}

void profile_span_end(const ProfileSpan& span, std::chrono::steady_clock::time_point now) {
  unsigned __int128 nanos = 0;
  // Without this test a negative difference would turn into a huge unsigned sample.
  if (now > span.start_) {
    nanos = static_cast<unsigned __int128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - span.start_).count());
  }
  record_profile_sample(span.name_, nanos);
}

void profile_span_end(const ProfileSpan& span) { profile_span_end(span, std::chrono::steady_clock::now()); }

namespace detail {
void reset_profile_switch_for_test() { g_switch.store(kUnread, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace korvel::core
