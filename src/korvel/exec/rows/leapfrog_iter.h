// The intersection step of the multiway join: iterators over ascending, duplicate-free id lists that
// skip ahead with galloping seeks, so intersecting several lists costs about as much as walking
// the shortest one rather than all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "korvel/core/node_id.h"

namespace korvel::exec {

// The id order (bytes first to last, unsigned) as two 64-bit comparisons instead of a byte loop:
// the comparison every seek and intersection step makes.
inline bool key_less(const core::NodeId& a, const core::NodeId& b) {
  std::uint64_t a_hi, a_lo, b_hi, b_lo;
  std::memcpy(&a_hi, a.bytes().data(), 8);
  std::memcpy(&a_lo, a.bytes().data() + 8, 8);
  std::memcpy(&b_hi, b.bytes().data(), 8);
  std::memcpy(&b_lo, b.bytes().data() + 8, 8);
  a_hi = __builtin_bswap64(a_hi);
  b_hi = __builtin_bswap64(b_hi);
  if (a_hi != b_hi) return a_hi < b_hi;
  return __builtin_bswap64(a_lo) < __builtin_bswap64(b_lo);
}

struct LeapfrogIter {
  std::span<const core::NodeId> keys;
  std::size_t pos = 0;
  std::size_t list = 0;  // which of the caller's lists this iterator walks

  bool at_end() const { return pos >= keys.size(); }
  const core::NodeId& key() const { return keys[pos]; }
  void next() { ++pos; }
  // To the first key not below `target`: probes pos+1, pos+2, pos+4, ... then a binary search
  // between the last probe below `target` and the first not below it. Does nothing at the end or
  // when the current key is already not below `target`.
  void seek(const core::NodeId& target);
};

// Stable sort by current key; every iterator must have one.
void sort_leapfrog_iters(std::vector<LeapfrogIter>& iters);

// The ascending ids present in every list, each once; every position the search stops at is
// reported to `on_match` with the iterators still on that id (in their sorted order), so the
// caller can read what stands beside each list's copy of it (through `list` and `pos`). Every list must be ascending
// without duplicates. No lists give no ids.
template <class OnMatch>
void leapfrog_intersect(std::vector<LeapfrogIter>& iters, OnMatch&& on_match) {
  if (iters.empty()) return;
  for (const LeapfrogIter& it : iters)
    if (it.at_end()) return;
  sort_leapfrog_iters(iters);
  const std::size_t k = iters.size();
  std::size_t p = 0;
  for (;;) {
    LeapfrogIter& cur = iters[p];
    const core::NodeId& largest = iters[(p + k - 1) % k].key();
    if (cur.key() == largest) {
      on_match(cur.key(), std::span<const LeapfrogIter>(iters));
      cur.next();
    } else {
      cur.seek(largest);
    }
    if (cur.at_end()) return;
    p = (p + 1) % k;
  }
}

}  // namespace korvel::exec
