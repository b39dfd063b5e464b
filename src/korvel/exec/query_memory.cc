#include "korvel/exec/query_memory.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "korvel/base/free_memory.h"

namespace korvel::exec {

struct QueryMemorySlot {
  using Slot = ScopedQueryMemory::Slot;
};

namespace {

using Slot = QueryMemorySlot::Slot;
thread_local Slot* t_slot = nullptr;

constexpr std::uint64_t kMiB = 1ULL << 20;
// A query that charged this much at once has the free memory handed back after it; releasing costs
// tens of milliseconds, nothing beside a query of that size.
constexpr std::uint64_t kReleaseAfterBytes = 128 * kMiB;
// How long no query must have run before that memory goes back.
constexpr std::chrono::milliseconds kIdleBeforeRelease{1000};
// The samples a list's estimate is taken from: its first, middle and last rows.
constexpr std::size_t kSamples = 3;

// The arrays CountArrays keeps, in a fixed number of places so that giving one back never
// allocates (it runs where a computation ends, also on its error paths).
struct KeptArrays {
  static constexpr std::size_t kPlaces = 16;
  std::mutex mu;
  std::array<std::vector<std::uint64_t>, kPlaces> arrays;  // empty: a free place
  std::uint64_t bytes = 0;
};

KeptArrays& kept_arrays() {
  static KeptArrays* kept = new KeptArrays;  // never destroyed: pool threads may give back at exit
  return *kept;
}

std::uint64_t array_bytes(const std::vector<std::uint64_t>& a) { return a.capacity() * sizeof(std::uint64_t); }

std::uint64_t string_bytes(const std::string& s) { return s.capacity() > 15 ? kAllocationHeaderBytes + s.capacity() + 1 : 0; }

std::uint64_t map_bytes(const core::RuntimeMap& m) {
  std::uint64_t total = 0;
  for (const auto& [key, value] : m) total += 48 + sizeof(key) + string_bytes(key) + estimate_value_bytes(value);
  return total;
}

void release_now() noexcept {
  CountArrays::drop_all();
  base::release_free_memory();
}

// Hands the free memory of large queries back once the process has run no query for
// kIdleBeforeRelease. Released at once, every large query would fault in and clear fresh pages
// for all it allocates: a query repeated at once spent a third to two thirds of its time so. A
// process that stops querying still gives the memory back a moment later.
class IdleRelease {
 public:
  static IdleRelease& get() {
    static IdleRelease* one = new IdleRelease;  // never destroyed: its thread outlives static destructors
    return *one;
  }

  void started() {
    const std::lock_guard lock(mu_);
    ++running_;
  }

  void ended(bool large) {
    std::unique_lock lock(mu_);
    --running_;
    last_end_ = std::chrono::steady_clock::now();
    if (large) {
      pending_ = true;
      ++large_ends_;
    }
    if (!pending_) return;
    if (!has_thread() && !start_thread()) {
      // No thread to wait with: released as the query ends.
      pending_ = false;
      lock.unlock();
      release_now();
      return;
    }
    lock.unlock();
    wake_.notify_all();
  }

  bool pending() {
    const std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  // A child made by fork has no copy of the thread.
  bool has_thread() const { return thread_pid_ == ::getpid(); }

  bool start_thread() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    thread_pid_ = ::getpid();
    return true;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_ && running_ == 0; });
      const auto due = last_end_ + kIdleBeforeRelease;
      if (std::chrono::steady_clock::now() < due) {
        // A query that ends meanwhile moves the time due: looked at again either way.
        wake_.wait_until(lock, due);
        continue;
      }
      // Pending until released, unless a large query ended meanwhile: that one is waited for too.
      const std::uint64_t large_ends = large_ends_;
      lock.unlock();
      release_now();
      lock.lock();
      if (large_ends_ == large_ends) pending_ = false;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  int running_ = 0;
  bool pending_ = false;
  std::uint64_t large_ends_ = 0;
  pid_t thread_pid_ = 0;
  std::chrono::steady_clock::time_point last_end_;
};

}  // namespace

ScopedQueryMemory::ScopedQueryMemory(std::uint64_t budget_bytes) : previous_(t_slot), own_{budget_bytes, 0, 0} {
  t_slot = &own_;
  if (previous_ == nullptr) IdleRelease::get().started();
}

ScopedQueryMemory::~ScopedQueryMemory() {
  t_slot = previous_;
  if (previous_ == nullptr) IdleRelease::get().ended(own_.peak >= kReleaseAfterBytes);
}

bool memory_release_pending() { return IdleRelease::get().pending(); }

std::uint64_t default_query_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 4096 * kMiB;  // unknown machine: a budget that still ends runaway queries
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

ExecResult<void> charge_query_memory(std::uint64_t bytes) {
  Slot* slot = t_slot;
  if (slot == nullptr) return {};
  slot->charged = bytes > UINT64_MAX - slot->charged ? UINT64_MAX : slot->charged + bytes;
  slot->peak = std::max(slot->peak, slot->charged);
  if (slot->charged > slot->budget) return std::unexpected(query_memory_exceeded());
  return {};
}

void release_query_memory(std::uint64_t bytes) noexcept {
  if (Slot* slot = t_slot) slot->charged -= std::min(bytes, slot->charged);
}

std::uint64_t charged_query_memory() noexcept { return t_slot ? t_slot->charged : 0; }
std::uint64_t query_memory_budget() noexcept { return t_slot ? t_slot->budget : 0; }

ExecError query_memory_exceeded() {
  return ExecError::runtime(fmt::format("query memory budget of {} MiB exceeded; set KORVEL_QUERY_MEMORY_MIB to raise it",
                                        query_memory_budget() / kMiB));
}

ExecError query_allocation_failed() {
  return ExecError::runtime("query ran out of memory (an allocation of the query failed)");
}

std::uint64_t estimate_value_bytes(const core::RuntimeValue& value) noexcept {
  using core::RuntimeKind;
  const auto& v = value.value();
  switch (value.kind()) {
    case RuntimeKind::String:
      return string_bytes(std::get<std::string>(v));
    case RuntimeKind::List: {
      const auto& list = std::get<core::RuntimeList>(v);
      std::uint64_t total = list.capacity() * sizeof(core::RuntimeValue);
      for (const auto& item : list) total += estimate_value_bytes(item);
      return total;
    }
    case RuntimeKind::Map:
      return map_bytes(std::get<core::RuntimeMap>(v));
    case RuntimeKind::Node: {
      const core::NodeValue* n = value.node_if();
      std::uint64_t total = sizeof(core::NodeValue) + 16 + n->labels_.capacity() * sizeof(std::string);
      for (const auto& label : n->labels_) total += string_bytes(label);
      return total + map_bytes(n->properties_);
    }
    case RuntimeKind::Rel: {
      const core::RelValue* r = value.rel_if();
      return sizeof(core::RelValue) + 16 + string_bytes(r->edge_type_) + map_bytes(r->properties_);
    }
    case RuntimeKind::Bytes:
      return std::get<core::ByteString>(v).size();
    case RuntimeKind::Vector:
      return std::get<core::FloatVector>(v).size() * sizeof(float);
    case RuntimeKind::Vector8:
      return std::get<core::Int8Vector>(v).codes_.size();
    case RuntimeKind::Path: {
      std::uint64_t total = 0;
      for (const auto& item : std::get<core::PathValue>(v).elements_) total += sizeof(core::RuntimeValue) + estimate_value_bytes(item);
      return total;
    }
    default:
      return 0;
  }
}

std::uint64_t estimate_row_bytes(const core::Row& row) noexcept {
  // The entries' array with the spare room rows usually carry (copied with room for a binding or
  // two, or grown by doubling), and the allocator's own header on that block.
  const std::uint64_t entries = row.size() + row.size() / 2 + 2;
  std::uint64_t total = sizeof(core::Row) + kAllocationHeaderBytes + entries * sizeof(core::Row::value_type);
  for (const auto& [name, value] : row) total += string_bytes(name) + estimate_value_bytes(value);
  return total;
}

std::uint64_t estimate_rows_bytes(const std::vector<core::Row>& rows) noexcept {
  if (rows.empty()) return rows.capacity() * sizeof(core::Row);
  const std::size_t n = rows.size();
  const std::size_t picks[kSamples] = {0, n / 2, n - 1};
  std::uint64_t sampled = 0;
  for (std::size_t i : picks) sampled += estimate_row_bytes(rows[i]);
  return (rows.capacity() - n) * sizeof(core::Row) + sampled * n / kSamples;
}

ExecResult<void> GrowthCharge::update(const std::vector<core::Row>& rows) {
  return update(rows.size(), [&] { return estimate_row_bytes(rows.back()); });
}

ExecResult<void> GrowthCharge::add(std::uint64_t bytes, std::size_t size) {
  counted_ = size;
  charged_ += bytes;
  return charge_query_memory(bytes);
}

std::vector<std::uint64_t> CountArrays::take(std::size_t n, bool zeroed) {
  std::vector<std::uint64_t> out;
  {
    KeptArrays& kept = kept_arrays();
    const std::lock_guard lock(kept.mu);
    // The smallest that holds n.
    std::vector<std::uint64_t>* best = nullptr;
    for (auto& a : kept.arrays)
      if (a.capacity() >= n && a.capacity() > 0 && (best == nullptr || a.capacity() < best->capacity())) best = &a;
    if (best != nullptr) {
      kept.bytes -= array_bytes(*best);
      out.swap(*best);
    }
  }
  // Growth comes zeroed; what was kept is cleared too unless the caller clears or overwrites it.
  const std::size_t kept = std::min(out.size(), n);
  out.resize(n);
  if (zeroed) std::fill_n(out.data(), kept, 0);
  return out;
}

void CountArrays::give(std::vector<std::uint64_t> array) noexcept {
  const std::uint64_t bytes = array_bytes(array);
  if (bytes == 0 || bytes > kKeptBytes) return;
  KeptArrays& kept = kept_arrays();
  const std::lock_guard lock(kept.mu);
  // Smaller kept arrays make room for a larger one (the largest save the most); where that is
  // not enough, or every place is taken by larger ones, the array is freed.
  for (;;) {
    std::vector<std::uint64_t>* smallest = nullptr;
    std::vector<std::uint64_t>* free_place = nullptr;
    for (auto& a : kept.arrays) {
      if (a.capacity() == 0)
        free_place = &a;
      else if (smallest == nullptr || a.capacity() < smallest->capacity())
        smallest = &a;
    }
    if (free_place != nullptr && kept.bytes + bytes <= kKeptBytes) {
      kept.bytes += bytes;
      *free_place = std::move(array);
      return;
    }
    if (smallest == nullptr || smallest->capacity() >= array.capacity()) return;
    kept.bytes -= array_bytes(*smallest);
    std::vector<std::uint64_t>().swap(*smallest);  // frees it (assigning {} would keep the memory)
  }
}

void CountArrays::drop_all() noexcept {
  KeptArrays& kept = kept_arrays();
  const std::lock_guard lock(kept.mu);
  for (auto& a : kept.arrays) std::vector<std::uint64_t>().swap(a);
  kept.bytes = 0;
}

std::uint64_t CountArrays::kept_bytes() noexcept {
  KeptArrays& kept = kept_arrays();
  const std::lock_guard lock(kept.mu);
  return kept.bytes;
}

ExecResult<void> HeldMemory::flush() {
  const std::uint64_t bytes = pending_;
  pending_ = 0;
  charged_ += bytes;
  return charge_query_memory(bytes);
}

}  // namespace korvel::exec
