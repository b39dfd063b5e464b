// The two limits of a running query, a deadline and a row cap. They travel with the query in
// thread-local slots (the deadline in the read layer's slot, so storage reads and the executors
// honour one deadline); pool tasks of the query install them again with `ScopedQueryLimits`.
// Outside any scope both slots are empty and no limit applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvel/exec/exec_error.h"
#include "korvel/read/read_deadline.h"

namespace korvel::exec {

struct QueryLimits {
  std::optional<read::ReadClock::time_point> deadline_;
  std::optional<std::uint64_t> row_cap_;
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
// given, so an absent limit leaves whatever encloses the call in place.
class ScopedQueryLimits {
 public:
  explicit ScopedQueryLimits(const QueryLimits& limits);
  ScopedQueryLimits(const ScopedQueryLimits&) = delete;
  ScopedQueryLimits& operator=(const ScopedQueryLimits&) = delete;

 private:
  std::optional<read::ScopedReadDeadline> deadline_;
  std::optional<ScopedRowCap> row_cap_;
};

// The limits visible on this thread, for handing to a pool task.
QueryLimits current_query_limits();

// True when a deadline is installed and the monotonic clock has reached it. No lock, no allocation.
bool deadline_exceeded();
std::optional<std::uint64_t> current_row_cap();

// Timeout once the deadline is reached.
ExecResult<void> check_deadline();
// RowCapExceeded when a cap is installed and `rows` is above it (a count equal to the cap passes).
ExecResult<void> check_row_cap(std::uint64_t rows);
// The same for a cross product before it is built: the product of the two counts, saturating.
ExecResult<void> check_cross_product_cap(std::uint64_t left_rows, std::uint64_t right_rows);

}  // namespace korvel::exec
