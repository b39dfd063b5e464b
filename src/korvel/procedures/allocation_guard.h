// An algorithm's working memory grows with the graph and its options; when the allocator refuses,
// the call fails as a runtime error instead of ending the process. This is the one place the
// procedures catch an exception, the standard library's way of reporting a refused allocation.
#pragma once

#include <fmt/format.h>

#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "korvel/exec/exec_error.h"

namespace korvel::procedures {

template <class F>
auto guard_allocation(std::string_view display_name, F&& run) -> decltype(run()) {
  try {
    return std::forward<F>(run)();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(
      exec::ExecError::runtime(fmt::format("procedure `{}` could not allocate its working memory", display_name)));
}

}  // namespace korvel::procedures
