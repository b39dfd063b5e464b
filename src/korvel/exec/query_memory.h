// The memory budget of one running query. The big consumers (operators' row lists, expansions,
// factorised batches) charge an estimate of what they hold; passing the budget fails the query
// with "query memory budget of {N} MiB exceeded; set KORVEL_QUERY_MEMORY_MIB to raise it", so a
// query that would outgrow the machine ends with an error instead of the kernel's OOM kill.
//
// The budget travels with the query in a thread-local slot like the query limits. Outside any
// scope nothing is charged and nothing fails. The accounting is approximate: values are sized
// once per row list from a sample, payloads shared between rows are counted in every row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "korvel/core/row.h"
#include "korvel/exec/exec_error.h"

namespace korvel::exec {

// Installs a budget of `budget_bytes` with nothing charged, and restores the enclosing one afterwards.
// A query that charged much at some point has the allocator's free memory given back to the system,
// with the kept count arrays, once no query has run for a moment after its outermost scope ended:
// the allocator keeps what the query's threads freed for reuse, which would otherwise stay resident
// after the query, and grow from query to query. Until then a query run right after reuses those
// pages instead of faulting in fresh ones. A smaller query keeps both.
class ScopedQueryMemory {
 public:
  explicit ScopedQueryMemory(std::uint64_t budget_bytes);
  ~ScopedQueryMemory();
  ScopedQueryMemory(const ScopedQueryMemory&) = delete;
  ScopedQueryMemory& operator=(const ScopedQueryMemory&) = delete;

 private:
  struct Slot {
    std::uint64_t budget = 0;
    std::uint64_t charged = 0;
    std::uint64_t peak = 0;  // the most charged at once
  };
  friend struct QueryMemorySlot;
  Slot* previous_;
  Slot own_;
};

// Whether memory a large query left is still to be given back.
bool memory_release_pending();

// Half of the machine's physical memory: the budget when KORVEL_QUERY_MEMORY_MIB is not set.
std::uint64_t default_query_memory_bytes();

// Adds `bytes` to the running query's charge; the budget's error when the total passes it (the
// charge stays, the query is ending). Without a scope it always succeeds.
ExecResult<void> charge_query_memory(std::uint64_t bytes);
// Gives back what an operator charged for a list it has released. Never below zero.
void release_query_memory(std::uint64_t bytes) noexcept;
// What the running query has charged, and its budget; both 0 outside a scope.
std::uint64_t charged_query_memory() noexcept;
std::uint64_t query_memory_budget() noexcept;

// The error of a query over its budget (also the text of an allocation that failed inside one).
ExecError query_memory_exceeded();

// The error of a query an allocation failed in: "query ran out of memory (an allocation of the
// query failed)".
ExecError query_allocation_failed();

// Runs a query's execution; an allocation the allocator refuses anywhere inside it (std::bad_alloc,
// or a container asked to grow past its limit) becomes the query's error instead of ending the process.
// The engine throws nothing else; this is the one place a query catches.
template <class F>
auto guard_query_allocation(F&& run) -> decltype(run()) {
  try {
    return std::forward<F>(run)();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(query_allocation_failed());
}

// What the allocator adds to every block it hands out, for estimates of many small blocks.
inline constexpr std::uint64_t kAllocationHeaderBytes = 16;

// An estimate of the bytes a value, a row and a list of rows hold. Rows of one list share their
// shape, so a list is estimated from a sample of its rows.
std::uint64_t estimate_value_bytes(const core::RuntimeValue& value) noexcept;
std::uint64_t estimate_row_bytes(const core::Row& row) noexcept;
std::uint64_t estimate_rows_bytes(const std::vector<core::Row>& rows) noexcept;

// Charges a list that grows row by row: every `kStep` new rows it charges their estimated size,
// measured on the newest row.
class GrowthCharge {
 public:
  static constexpr std::size_t kStep = 4096;
  ExecResult<void> update(const std::vector<core::Row>& rows);
  // The same for any list of `size` entries, each taken to hold `entry_bytes` (called only when
  // a step is due, so the caller can measure the newest entry lazily).
  template <class Measure>
  ExecResult<void> update(std::size_t size, Measure&& entry_bytes) {
    if (size < counted_ + kStep) return {};
    return add(entry_bytes() * (size - counted_), size);
  }
  std::uint64_t charged() const { return charged_; }

 private:
  ExecResult<void> add(std::uint64_t bytes, std::size_t size);
  std::size_t counted_ = 0;
  std::uint64_t charged_ = 0;
};

// Memory an operator holds while it works (a hash table, sort keys, groups): charged as it grows,
// in steps of about a MiB so that a hot loop rarely touches the budget, and given back when the
// holder ends.
class HeldMemory {
 public:
  static constexpr std::uint64_t kStep = 1 << 20;
  HeldMemory() = default;
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;
  ~HeldMemory() { release_query_memory(charged_); }
  ExecResult<void> add(std::uint64_t bytes) {
    pending_ += bytes;
    if (pending_ < kStep) return {};
    return flush();
  }
  // The same for a value an expression is building: past the budget, the expression at `span`
  // fails with the budget's text. The charge ends with the holder, so a builder holds it only
  // while it builds; whoever keeps the value afterwards (a row list) charges it again.
  std::expected<void, EvalError> add_for_value(std::uint64_t bytes, cypher::Span span) {
    if (auto ok = add(bytes); !ok) return std::unexpected(EvalError::caused_by(ok.error(), span));
    return {};
  }
  // Charges what is pending now.
  ExecResult<void> flush();
  // Gives back everything charged so far, for a holder that has let go of what it held.
  void release() noexcept {
    release_query_memory(charged_);
    charged_ = 0;
    pending_ = 0;
  }
  std::uint64_t charged() const { return charged_; }

 private:
  std::uint64_t pending_ = 0;
  std::uint64_t charged_ = 0;
};

// Arrays of counts that a large computation needs for one query, handed on to the next one: a
// query repeated over a large graph then reuses their pages instead of having the kernel map and
// clear fresh ones, which costs a short query a large part of its time. What is kept between
// queries stays within kKeptBytes.
class CountArrays {
 public:
  static constexpr std::uint64_t kKeptBytes = 64ULL << 20;
  // `n` zeros, in the memory of an array given back earlier when one is large enough; not zeroed
  // (`zeroed` false) for a caller that clears or writes every one of them itself.
  static std::vector<std::uint64_t> take(std::size_t n, bool zeroed = true);
  // Keeps the array's memory for a later take, as far as the bound allows; frees it otherwise.
  static void give(std::vector<std::uint64_t> array) noexcept;
  // Frees every kept array.
  static void drop_all() noexcept;
  // The bytes kept now.
  static std::uint64_t kept_bytes() noexcept;
};

}  // namespace korvel::exec
