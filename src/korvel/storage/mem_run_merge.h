// A walk over a memtable whose entries all lie in runs that share no key (a bulk load's), merging
// the runs with a loser tree: about log2(runs) key comparisons per entry instead of one per run.
// Each kind of key (the nodes, then each edge type) is merged on its own, so keys compare by
// their ids alone.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel/storage/mem_map.h"

namespace korvel::storage {
namespace run_merge {

struct Slice {
  const MemRun* run = nullptr;
  std::size_t pos = 0;
  std::size_t end = 0;
};

// fn(key, entry) of every key of `slices` in ascending order by `less`; no key is in two slices.
template <class Less, class Fn>
void merge_slices(std::span<Slice> slices, Less&& less, Fn& fn) {
  std::array<Slice, MemMap::kMaxRuns> s{};
  std::size_t k = 0, total = 0;
  for (const Slice& slice : slices)
    if (slice.pos < slice.end) {
      s[k++] = slice;
      total += slice.end - slice.pos;
    }
  if (k == 0) return;
  if (k == 1) {
    for (std::size_t p = s[0].pos; p < s[0].end; ++p) fn(s[0].run->keys[p], s[0].run->entries[p]);
    return;
  }
  // Whether slice a's next key comes before slice b's; an exhausted slice never does.
  const auto beats = [&](std::size_t a, std::size_t b) {
    if (s[a].pos == s[a].end) return false;
    if (s[b].pos == s[b].end) return true;
    return less(s[a].run->keys[s[a].pos], s[b].run->keys[s[b].pos]);
  };
  // Leaves at k + i, internal nodes 1 .. k-1 holding the loser of their match.
  std::array<std::uint8_t, 2 * MemMap::kMaxRuns> winner{};
  std::array<std::uint8_t, MemMap::kMaxRuns> loser{};
  for (std::size_t i = 0; i < k; ++i) winner[k + i] = static_cast<std::uint8_t>(i);
  for (std::size_t n = k - 1; n >= 1; --n) {
    const std::uint8_t a = winner[2 * n], b = winner[2 * n + 1];
    const bool b_first = beats(b, a);
    winner[n] = b_first ? b : a;
    loser[n] = b_first ? a : b;
  }
  std::size_t w = winner[1];
  for (; total > 0; --total) {
    Slice& top = s[w];
    fn(top.run->keys[top.pos], top.run->entries[top.pos]);
    ++top.pos;
    for (std::size_t n = (w + k) / 2; n >= 1; n /= 2)
      if (beats(loser[n], w)) {
        const std::size_t beaten = w;
        w = loser[n];
        loser[n] = static_cast<std::uint8_t>(beaten);
      }
  }
}

}  // namespace run_merge

// fn(key, entry) of every entry of `map` with a key in [from, to) (open where null), in key
// order. Only for a map with map.runs_disjoint().
template <class Fn>
void walk_disjoint_runs(const MemMap& map, const MemKey* from, const MemKey* to, Fn&& fn) {
  using run_merge::Slice;
  std::vector<Slice> slices;
  for (const auto& run : map.runs()) {
    const auto& keys = run->keys;
    const auto first = from ? std::lower_bound(keys.begin(), keys.end(), *from) : keys.begin();
    const auto last = to ? std::lower_bound(first, keys.end(), *to) : keys.end();
    slices.push_back(Slice{run.get(), static_cast<std::size_t>(first - keys.begin()),
                           static_cast<std::size_t>(std::max(first, last) - keys.begin())});
  }
  const auto node_less = [](const MemKey& a, const MemKey& b) {
    return std::get_if<MemKey::Node>(&a.value)->id < std::get_if<MemKey::Node>(&b.value)->id;
  };
  const auto edge_less = [](const MemKey& a, const MemKey& b) {
    const MemKey::Edge& x = *std::get_if<MemKey::Edge>(&a.value);
    const MemKey::Edge& y = *std::get_if<MemKey::Edge>(&b.value);
    if (x.src != y.src) return x.src < y.src;
    return x.dst < y.dst;
  };
  std::vector<Slice> kind(slices.size());
  while (true) {
    // The least key left names the kind merged next; the kind ends before the least key of the
    // next one (the first edge key after the nodes; after a type, the type followed by a NUL byte,
    // as no type sorts between the two).
    const MemKey* least = nullptr;
    for (const Slice& slice : slices)
      if (slice.pos < slice.end && (!least || slice.run->keys[slice.pos] < *least)) least = &slice.run->keys[slice.pos];
    if (!least) return;
    const MemKey::Edge* edge = least->as_edge();
    const MemKey past = edge ? MemKey::edge(edge->edge_type + '\0', core::NodeId(), core::NodeId())
                             : MemKey::edge("", core::NodeId(), core::NodeId());
    for (std::size_t r = 0; r < slices.size(); ++r) {
      Slice& slice = slices[r];
      const auto& keys = slice.run->keys;
      const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(slice.pos);
      const auto end = keys.begin() + static_cast<std::ptrdiff_t>(slice.end);
      const std::size_t stop = static_cast<std::size_t>(std::lower_bound(begin, end, past) - keys.begin());
      kind[r] = Slice{slice.run, slice.pos, stop};
      slice.pos = stop;
    }
    if (edge)
      run_merge::merge_slices(kind, edge_less, fn);
    else
      run_merge::merge_slices(kind, node_less, fn);
  }
}

}  // namespace korvel::storage
