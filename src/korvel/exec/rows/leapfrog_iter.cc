/*
 * Moves an iterator forward through sorted keys by galloping, and orders a set of iterators by
 * their current keys.
 */
#include "korvel/exec/rows/leapfrog_iter.h"

#include <algorithm>

namespace korvel::exec {

void LeapfrogIter::seek(const core::NodeId& target) {
  const std::size_t n = keys.size();
  if (pos >= n || !key_less(keys[pos], target)) return;
  std::size_t lo = pos;
  std::size_t hi = n;
  // Probes double their distance from the unchanged pos, keeping keys[lo] below target. From pos 3
  // with the answer at 9, probes 4, 5, 7 and 11 leave [7, 11) to search; if none stops the loop,
  // hi stays n and pos may end there.
  for (std::size_t step = 1; pos + step < n; step *= 2) {
    if (key_less(keys[pos + step], target)) {
      lo = pos + step;
    } else {
      hi = pos + step;
      break;
    }
  }
  pos = static_cast<std::size_t>(std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(lo),
                                                  keys.begin() + static_cast<std::ptrdiff_t>(hi), target, key_less) -
                                 keys.begin());
}

// Iterators on equal keys keep their relative order.
void sort_leapfrog_iters(std::vector<LeapfrogIter>& iters) {
  std::stable_sort(iters.begin(), iters.end(),
                   [](const LeapfrogIter& a, const LeapfrogIter& b) { return key_less(a.key(), b.key()); });
}

}  // namespace korvel::exec
