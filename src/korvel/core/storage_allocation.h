// A refused allocation in storage work (a load, a commit, a flush, an open) as an error value. The
// standard library reports one by throwing std::bad_alloc (or std::length_error for a container
// asked past its limit, std::system_error for a thread it could not start); left alone, that ends
// the process, or the thread pool worker it reached.
// The storage entry points run their work through guard_storage_allocation, one of the few places
// the engine catches, and then restore what the work had changed as for any other failure.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "korvel/core/storage_error.h"

namespace korvel::core {

// "io error: out of memory during {what}: an allocation failed"
inline StorageError storage_allocation_failed(std::string_view what) {
  return StorageError::io(fmt::format("out of memory during {}: an allocation failed", what));
}

// Runs `work`, which returns an std::expected whose error is built from a StorageError; an
// allocation refused inside it becomes storage_allocation_failed(what), and a thread that could not
// be started (std::system_error, which is how the library reports it) "io error: out of resources
// during {what}: {reason}".
template <class F>
auto guard_storage_allocation(std::string_view what, F&& work) -> decltype(work()) {
  try {
    return std::forward<F>(work)();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (const std::system_error& e) {
    return std::unexpected(StorageError::io(fmt::format("out of resources during {}: {}", what, e.what())));
  }
  return std::unexpected(storage_allocation_failed(what));
}

}  // namespace korvel::core
