/*
 * Maps and unmaps private anonymous pages for large lists, turning mmap's MAP_FAILED, which is not
 * null, into null.
 */
#include "korvel/base/mapped_list.h"

#include <sys/mman.h>

namespace korvel::base {

void* map_list_memory(std::size_t bytes) noexcept {
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return at == MAP_FAILED ? nullptr : at;
}

void unmap_list_memory(void* at, std::size_t bytes) noexcept { (void)::munmap(at, bytes); }

}  // namespace korvel::base
