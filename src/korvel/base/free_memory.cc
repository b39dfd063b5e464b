#include "korvel/base/free_memory.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvel::base {
namespace {

#if defined(__GLIBC__)
// What a free into an arena's top leaves of it while `free_all` runs, and the ceiling the C
// library's own threshold reaches (twice its largest mmap threshold, 32 MiB on 64-bit systems).
constexpr int kTrimWhileFreeing = 256 << 10;
constexpr int kTrimCeiling = 64 << 20;
#endif

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void release_memory_freed_by(const std::function<void()>& free_all) {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, kTrimWhileFreeing);
  free_all();
  mallopt(M_TRIM_THRESHOLD, kTrimCeiling);
  malloc_trim(0);
#else
  free_all();
#endif
}

}  // namespace korvel::base
