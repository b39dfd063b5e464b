/*
 * Holds the row cap in a thread-local slot, while the deadline and general-only flag live in the
 * read layer; the checks compare against whatever the current thread has installed.
 */
#include "korvel/exec/query_limits.h"

#include <limits>
#include <utility>

namespace korvel::exec {

namespace {
thread_local std::optional<std::uint64_t> t_row_cap;
}

// The swap puts the cap in the slot and leaves the enclosing value in `previous_`, so scopes must
// end on their own thread, innermost first.
ScopedRowCap::ScopedRowCap(std::uint64_t cap) : previous_(cap) { std::swap(previous_, t_row_cap); }
ScopedRowCap::~ScopedRowCap() { std::swap(previous_, t_row_cap); }

ScopedQueryLimits::ScopedQueryLimits(const QueryLimits& limits) {
  if (limits.deadline_) deadline_.emplace(limits.deadline_);
  // Tests presence, not value: a cap of 0 is installed and rejects any row.
  if (limits.row_cap_) row_cap_.emplace(*limits.row_cap_);
  if (limits.general_only_) general_only_.emplace(true);
}

QueryLimits current_query_limits() {
  return QueryLimits{read::current_read_deadline(), t_row_cap, read::general_only()};
}

bool deadline_exceeded() { return read::read_deadline_reached(); }

std::optional<std::uint64_t> current_row_cap() { return t_row_cap; }

ExecResult<void> check_deadline() {
  if (deadline_exceeded()) return std::unexpected(ExecError::timeout());
  return {};
}

ExecResult<void> check_row_cap(std::uint64_t rows) {
  if (t_row_cap && rows > *t_row_cap) return std::unexpected(ExecError::row_cap_exceeded(*t_row_cap));
  return {};
}

ExecResult<void> check_cross_product_cap(std::uint64_t left_rows, std::uint64_t right_rows) {
  if (!t_row_cap) return {};
  std::uint64_t product = 0;
  // Unclamped, 2^33 * 2^31 would wrap to 0 and pass every cap.
  if (__builtin_mul_overflow(left_rows, right_rows, &product)) product = std::numeric_limits<std::uint64_t>::max();
  return check_row_cap(product);
}

}  // namespace korvel::exec
