// The two limits of a running query, a deadline and a row cap, and whether it takes the general
// operators only (read/general_only.h). They travel with the query in thread-local slots (the
// deadline and the flag in the read layer's slots, so storage reads and the executors see one
// value); pool tasks of the query install them again with `ScopedQueryLimits`. Outside any scope
// the slots are empty: no limit applies and every road may be taken.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvel/exec/exec_error.h"
#include "korvel/read/general_only.h"
#include "korvel/read/read_deadline.h"

namespace korvel::exec {

struct QueryLimits {
  std::optional<read::ReadClock::time_point> deadline_;
  std::optional<std::uint64_t> row_cap_;
  bool general_only_ = false;
  friend bool operator==(const QueryLimits&, const QueryLimits&) = default;
};

// Installs the row cap for its lifetime and restores the enclosing value afterwards.
class ScopedRowCap {
 public:
  explicit ScopedRowCap(std::uint64_t cap);
  ~ScopedRowCap();
  ScopedRowCap(const ScopedRowCap&) = delete;
  ScopedRowCap& operator=(const ScopedRowCap&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

// The deadline scope outside, the row-cap scope inside; each is entered only when its limit is
// given, so an absent limit leaves whatever encloses the call in place. The general-only flag is
// entered only when set.
class ScopedQueryLimits {
 public:
  explicit ScopedQueryLimits(const QueryLimits& limits);
  ScopedQueryLimits(const ScopedQueryLimits&) = delete;
  ScopedQueryLimits& operator=(const ScopedQueryLimits&) = delete;

 private:
  std::optional<read::ScopedReadDeadline> deadline_;
  std::optional<ScopedRowCap> row_cap_;
  std::optional<read::ScopedGeneralOnly> general_only_;
};

// The limits visible on this thread, for handing to a pool task.
QueryLimits current_query_limits();

// True when a deadline is installed and the monotonic clock has reached it. No lock, no allocation.
bool deadline_exceeded();
std::optional<std::uint64_t> current_row_cap();
// Whether the running query takes the general operators only: every specialised road declines.
inline bool general_operators_only() { return read::general_only(); }

// Timeout once the deadline is reached.
ExecResult<void> check_deadline();
// The cheap check of a long loop: the deadline and cancel are looked at once every 4096 steps.
inline constexpr std::size_t kCheckEveryMask = 4095;
inline bool stop_due(std::size_t step) { return (step & kCheckEveryMask) == 0 && deadline_exceeded(); }
inline ExecResult<void> check_deadline_every(std::size_t step) {
  if (stop_due(step)) return std::unexpected(ExecError::timeout());
  return {};
}

// The same check for a loop without an index of its own (nested loops, loops over a tree): one
// per loop, ticked once per step, its innermost step included.
class StopCheck {
 public:
  ExecResult<void> tick() { return check_deadline_every(++steps_); }

 private:
  std::size_t steps_ = 0;
};

// A stable sort that stops at the deadline or cancel: sorted runs merged pairwise, with a check
// between runs and merges (a comparator cannot stop the standard sorts midway). Stopped, the range
// holds its elements in an unspecified order.
template <class It, class Less>
ExecResult<void> stoppable_stable_sort(It first, It last, Less less) {
  constexpr std::ptrdiff_t kRun = 1 << 14;
  const std::ptrdiff_t n = last - first;
  for (std::ptrdiff_t at = 0; at < n; at += kRun) {
    if (auto ok = check_deadline(); !ok) return ok;
    std::stable_sort(first + at, first + std::min(n, at + kRun), less);
  }
  for (std::ptrdiff_t width = kRun; width < n; width *= 2) {
    for (std::ptrdiff_t at = 0; at + width < n; at += 2 * width) {
      if (auto ok = check_deadline(); !ok) return ok;
      std::inplace_merge(first + at, first + at + width, first + std::min(n, at + 2 * width), less);
    }
  }
  return {};
}

// RowCapExceeded when a cap is installed and `rows` is above it (a count equal to the cap passes).
ExecResult<void> check_row_cap(std::uint64_t rows);
// The same for a cross product before it is built: the product of the two counts, saturating.
ExecResult<void> check_cross_product_cap(std::uint64_t left_rows, std::uint64_t right_rows);

}  // namespace korvel::exec
