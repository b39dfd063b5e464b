#include "korvel/base/populate_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "korvel/base/parallel_for.h"

namespace korvel::base {

void populate_pages(void* begin, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  // Below this the faults cost less than handing the ranges out.
  constexpr std::size_t kMinBytes = std::size_t{4} << 20;
  constexpr std::size_t kRangeBytes = std::size_t{1} << 20;
  if (bytes < kMinBytes) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Whole pages inside the span only: a page the span shares with memory around it may be in use.
  const auto start = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const auto stop = (reinterpret_cast<std::uintptr_t>(begin) + bytes) / page * page;
  if (stop <= start) return;
  const std::size_t pages_per_range = kRangeBytes / page;
  const std::size_t pages = (stop - start) / page;
  parallel_for(pages, pages_per_range, [&](std::size_t first, std::size_t last) {
    // A failure leaves the pages to fault in when written, as they would have.
    (void)::madvise(reinterpret_cast<void*>(start + first * page), (last - first) * page, MADV_POPULATE_WRITE);
  });
#else
  (void)begin;
  (void)bytes;
#endif
}

}  // namespace korvel::base
