// Sorting a large vector on the compute pool: runs sorted side by side, then merged pairwise,
// each round's merges side by side. The result is the one std::sort gives whenever `less` is a
// strict total order on the values present (no two elements equivalent); callers that need a
// stable order put the position into the key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "korvel/base/parallel_for.h"

namespace korvel::base {

// `scratch` is the merge buffer, sized here; the caller may keep it (and its capacity) for the
// next sort. Either buffer may end up holding the sorted values' memory: they are swapped.
template <class T, class Alloc, class Less = std::less<>>
void parallel_sort(std::vector<T, Alloc>& values, std::vector<T, Alloc>& scratch, Less less = {}) {
  // Below this a single sort is as fast as the fan-out and the extra pass over memory.
  constexpr std::size_t kMinRun = 1 << 16;
  ThreadPool& pool = compute_pool();
  const std::size_t n = values.size();
  const std::size_t runs_wanted = std::min(pool.size() + 1, n / kMinRun);
  if (runs_wanted < 2) {
    std::sort(values.begin(), values.end(), less);
    return;
  }
  const std::size_t run = (n + runs_wanted - 1) / runs_wanted;
  parallel_for(pool, n, run, [&](std::size_t begin, std::size_t end) {
    std::sort(values.begin() + static_cast<std::ptrdiff_t>(begin), values.begin() + static_cast<std::ptrdiff_t>(end), less);
  });
  scratch.resize(n);
  for (std::size_t width = run; width < n; width *= 2) {
    const std::size_t pairs = (n + 2 * width - 1) / (2 * width);
    parallel_for(pool, pairs, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) {
        const std::size_t begin = p * 2 * width;
        const std::size_t mid = std::min(n, begin + width);
        const std::size_t end = std::min(n, begin + 2 * width);
        auto from = [&](std::size_t i) { return std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(i)); };
        std::merge(from(begin), from(mid), from(mid), from(end), scratch.begin() + static_cast<std::ptrdiff_t>(begin), less);
      }
    });
    values.swap(scratch);
  }
}

template <class T, class Alloc, class Less = std::less<>>
void parallel_sort(std::vector<T, Alloc>& values, Less less = {}) {
  std::vector<T, Alloc> scratch;
  parallel_sort(values, scratch, less);
}

}  // namespace korvel::base
