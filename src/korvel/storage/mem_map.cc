#include "korvel/storage/mem_map.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "korvel/base/mapped_list.h"
#include "korvel/base/parallel_for.h"
#include "korvel/base/parallel_sort.h"
#include "korvel/core/write_records.h"

namespace korvel::storage {
namespace {

struct IncomingSortKey {
  std::array<std::uint64_t, 5> parts{};  // type rank, destination, source
  std::size_t position = 0;
  friend auto operator<=>(const IncomingSortKey&, const IncomingSortKey&) = default;
};

// The distinct edge types among `count` items, ascending; `type_at(i)` is item i's type or null.
template <class TypeAt>
std::vector<std::string_view> distinct_types(std::size_t count, TypeAt&& type_at) {
  std::vector<std::string_view> types;
  for (std::size_t i = 0; i < count; ++i)
    if (const std::string* t = type_at(i); t && (types.empty() || types.back() != *t)) types.push_back(*t);
  std::ranges::sort(types);
  const auto [last, end] = std::ranges::unique(types);
  types.erase(last, end);
  return types;
}

std::uint64_t type_rank(const std::vector<std::string_view>& types, std::string_view type) {
  return static_cast<std::uint64_t>(std::ranges::lower_bound(types, type) - types.begin());
}

// A run's edge key by type rank and destination; its position in the run stands for the
// source, as the run holds each key once, ascending by type, source, destination: within one type
// and destination, positions ascend with the sources. Two thirds of the size of an
// IncomingSortKey, for the same order.
struct RunIncomingSortKey {
  std::uint64_t type_rank = 0;
  std::uint64_t dst_high = 0;
  std::uint64_t dst_low = 0;
  std::uint64_t position = 0;
  friend auto operator<=>(const RunIncomingSortKey&, const RunIncomingSortKey&) = default;
};

}  // namespace

void MemMap::add_incoming(std::vector<IncomingKey> keys) {
  // Sorted by plain numbers that order like the keys: the edge type by its rank among the types
  // present, the ids as big-endian halves. The position only makes the order total.
  const std::vector<std::string_view> types =
      distinct_types(keys.size(), [&](std::size_t i) { return &keys[i].edge_type; });
  std::vector<IncomingSortKey> order(keys.size());
  base::parallel_for(keys.size(), 1 << 14, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const IncomingKey& k = keys[i];
      order[i] = IncomingSortKey{{type_rank(types, k.edge_type), MemKey::big_endian_half(k.dst, 0),
                                  MemKey::big_endian_half(k.dst, 8), MemKey::big_endian_half(k.src, 0),
                                  MemKey::big_endian_half(k.src, 8)},
                                 i};
    }
  });
  base::parallel_sort(order);
  incoming_.insert_sorted(
      order.size(), [&](std::size_t i) -> const IncomingKey& { return keys[order[i].position]; },
      [&](std::size_t i) { return std::pair<IncomingKey, Present>(std::move(keys[order[i].position]), Present{}); },
      [](const IncomingKey&, const Present&) {});
}

void labelled_keys(const MemKey& key, const WalOp& op, std::vector<LabelledKey>& out) {
  const MemKey::Node* node = key.as_node();
  const base::Bytes* payload = op.payload();
  if (!node || !payload) return;
  const std::optional<std::vector<std::uint32_t>> labels = core::node_record_label_ids(payload->view());
  if (!labels) {
    out.push_back({kUnreadableLabels, node->id});
    return;
  }
  for (std::uint32_t label : *labels) out.push_back({label, node->id});
}

void MemMap::add_labelled(std::vector<LabelledKey> keys) {
  // The nodes of a load from a file in id order come already sorted.
  if (!std::ranges::is_sorted(keys)) std::sort(keys.begin(), keys.end());
  labelled_.insert_sorted(
      keys.size(), [&](std::size_t i) -> const LabelledKey& { return keys[i]; },
      [&](std::size_t i) { return std::pair<LabelledKey, Present>(keys[i], Present{}); },
      [](const LabelledKey&, const Present&) {});
}

std::vector<std::uint32_t> run_incoming_order(const std::vector<MemKey>& keys) {
  // Node keys sort first, so the edges are the tail of the run.
  const auto first_edge = static_cast<std::size_t>(
      std::ranges::partition_point(keys, [](const MemKey& k) { return k.as_node() != nullptr; }) - keys.begin());
  const std::size_t edges = keys.size() - first_edge;
  const std::vector<std::string_view> types =
      distinct_types(edges, [&](std::size_t i) { return &keys[first_edge + i].as_edge()->edge_type; });
  // Made and sorted on a compute pool worker (see MappedList).
  base::MappedList<RunIncomingSortKey> order(edges);
  base::parallel_for(edges, 1 << 14, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const MemKey::Edge& e = *keys[first_edge + i].as_edge();
      order[i] = RunIncomingSortKey{type_rank(types, e.edge_type), MemKey::big_endian_half(e.dst, 0),
                                    MemKey::big_endian_half(e.dst, 8), first_edge + i};
    }
  });
  base::parallel_sort(order);
  std::vector<std::uint32_t> out(edges);
  for (std::size_t i = 0; i < edges; ++i) out[i] = static_cast<std::uint32_t>(order[i].position);
  return out;
}

void MemMap::Iterator::settle() {
  key_ = nullptr;
  value_ = nullptr;
  at_ = 0;
  if (tree_ != Entries::Iterator()) {
    key_ = &tree_.key();
    value_ = &tree_.value();
    at_ = 1;
  }
  for (std::size_t r = 0; r < run_count_; ++r) {
    const Cursor& c = runs_[r];
    if (c.pos >= c.run->keys.size()) continue;
    const MemKey& k = c.run->keys[c.pos];
    const MemEntry& e = c.run->entries[c.pos];
    const std::uint32_t bit = std::uint32_t{2} << r;
    if (!key_) {
      key_ = &k, value_ = &e, at_ = bit;
      continue;
    }
    const auto order = k <=> *key_;
    if (order < 0) {
      key_ = &k, value_ = &e, at_ = bit;
    } else if (order == 0) {
      at_ |= bit;
      if (e.lsn >= value_->lsn) key_ = &k, value_ = &e;
    }
  }
}

MemMap::Iterator& MemMap::Iterator::operator++() {
  if (at_ & 1) ++tree_;
  for (std::size_t r = 0; r < run_count_; ++r)
    if (at_ & (std::uint32_t{2} << r)) ++runs_[r].pos;
  settle();
  return *this;
}

const MemEntry* MemMap::find(const MemKey& key) const {
  const MemEntry* best = entries_.find(key);
  for (const auto& run : runs_) {
    const auto it = std::lower_bound(run->keys.begin(), run->keys.end(), key);
    if (it == run->keys.end() || *it != key) continue;
    const MemEntry& e = run->entries[static_cast<std::size_t>(it - run->keys.begin())];
    if (!best || e.lsn >= best->lsn) best = &e;
  }
  return best;
}

std::vector<const MemEntry*> MemMap::find_sorted(std::span<const MemKey> keys) const {
  std::vector<const MemEntry*> out(keys.size(), nullptr);
  constexpr std::size_t kGrain = 1 << 14;
  if (!entries_.empty())
    base::parallel_for(keys.size(), kGrain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) out[i] = entries_.find(keys[i]);
    });
  // Each range of the keys walks each run forwards from where its first key would be, a few keys
  // one by one (the runs of a bulk load interleave closely), then galloping over what lies
  // between two keys.
  constexpr std::size_t kWalk = 4;
  for (const auto& run : runs_) {
    const std::vector<MemKey>& held = run->keys;
    base::parallel_for(keys.size(), kGrain, [&](std::size_t begin, std::size_t end) {
      auto at = std::lower_bound(held.begin(), held.end(), keys[begin]);
      for (std::size_t i = begin; i < end && at != held.end(); ++i) {
        std::strong_ordering order = *at <=> keys[i];
        for (std::size_t walked = 0; order < 0 && walked < kWalk; ++walked)
          if (++at == held.end() || (order = *at <=> keys[i]) >= 0) break;
        if (at == held.end()) break;
        if (order == 0) {
          const MemEntry& e = run->entries[static_cast<std::size_t>(at - held.begin())];
          if (!out[i] || e.lsn >= out[i]->lsn) out[i] = &e;
          continue;
        }
        if (order > 0) continue;
        std::size_t step = 1;
        auto below = at;  // *below < keys[i] holds for everything before `at`
        while (below + static_cast<std::ptrdiff_t>(step) < held.end() &&
               *(below + static_cast<std::ptrdiff_t>(step)) < keys[i]) {
          below += static_cast<std::ptrdiff_t>(step);
          step *= 2;
        }
        const auto limit = held.end() - below > static_cast<std::ptrdiff_t>(step)
                               ? below + static_cast<std::ptrdiff_t>(step) + 1
                               : held.end();
        at = std::lower_bound(below, limit, keys[i]);
        if (at == held.end() || *at != keys[i]) continue;
        const MemEntry& e = run->entries[static_cast<std::size_t>(at - held.begin())];
        if (!out[i] || e.lsn >= out[i]->lsn) out[i] = &e;
      }
    });
  }
  return out;
}

MemMap::Iterator MemMap::begin() const {
  Iterator it;
  it.tree_ = entries_.begin();
  it.run_count_ = runs_.size();
  for (std::size_t r = 0; r < runs_.size(); ++r) it.runs_[r] = Iterator::Cursor{runs_[r].get(), 0};
  it.settle();
  return it;
}

MemMap::Iterator MemMap::lower_bound(const MemKey& key) const {
  Iterator it;
  it.tree_ = entries_.lower_bound(key);
  it.run_count_ = runs_.size();
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    const auto& keys = runs_[r]->keys;
    it.runs_[r] = Iterator::Cursor{
        runs_[r].get(), static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin())};
  }
  it.settle();
  return it;
}

std::vector<MemKey> MemMap::split_keys(std::size_t parts) const {
  std::vector<MemKey> out;
  if (runs_.empty() || parts < 2) return out;
  // Each run offers evenly spaced keys, each standing for its share of that run; walked in key
  // order, a cut falls wherever another 1/parts of all the runs' entries has gone by. Runs that
  // hold different key ranges (a load's nodes, then its edges) are then cut alike.
  struct Sample {
    const MemKey* key;
    std::size_t weight;
  };
  std::vector<Sample> samples;
  std::size_t total = 0;
  for (const auto& run : runs_) {
    const std::size_t n = run->keys.size();
    total += n;
    for (std::size_t p = 1; p <= parts; ++p) {
      const std::size_t at = n * p / parts;
      const std::size_t before = n * (p - 1) / parts;
      if (at > before) samples.push_back({&run->keys[at - 1], at - before});
    }
  }
  std::ranges::sort(samples, [](const Sample& a, const Sample& b) { return *a.key < *b.key; });
  std::size_t passed = 0, next = 1;
  for (const Sample& sample : samples) {
    passed += sample.weight;
    if (next < parts && passed >= total * next / parts) {
      if (out.empty() || out.back() < *sample.key) out.push_back(*sample.key);
      while (next < parts && passed >= total * next / parts) ++next;
    }
  }
  return out;
}

std::size_t MemMap::held_entries() const {
  std::size_t n = entries_.size();
  for (const auto& run : runs_) n += run->keys.size();
  return n;
}

std::size_t MemMap::held_in(const MemKey* from, const MemKey* to) const {
  std::size_t n = 0;
  for (auto it = from ? entries_.lower_bound(*from) : entries_.begin(); it != Entries::Iterator(); ++it) {
    if (to && !(it.key() < *to)) break;
    ++n;
  }
  for (const auto& run : runs_) {
    const auto& keys = run->keys;
    const auto first = from ? std::lower_bound(keys.begin(), keys.end(), *from) : keys.begin();
    const auto last = to ? std::lower_bound(keys.begin(), keys.end(), *to) : keys.end();
    if (last > first) n += static_cast<std::size_t>(last - first);
  }
  return n;
}

void MemMap::add_run(std::shared_ptr<const MemRun> run, std::size_t new_keys) {
  if (runs_.size() == kMaxRuns) {
    // One run of the newest entry of every key the runs hold (the tree left out).
    MemMap runs_only;
    runs_only.runs_ = std::move(runs_);
    auto merged = std::make_shared<MemRun>();
    std::size_t held = 0;
    for (const auto& r : runs_only.runs_) held += r->keys.size();
    merged->keys.reserve(held);
    merged->entries.reserve(held);
    for (auto it = runs_only.begin(); it != runs_only.end(); ++it) {
      merged->keys.push_back(it.key());
      merged->entries.push_back(it.value());
    }
    runs_only = MemMap{};
    merged->incoming = run_incoming_order(merged->keys);
    runs_.clear();
    runs_.push_back(std::move(merged));
  }
  runs_.push_back(std::move(run));
  run_only_ += new_keys;
}

void MemMap::clear() {
  std::vector<std::shared_ptr<const MemRun>> runs = std::move(runs_);
  *this = MemMap{};
  base::parallel_for(runs.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) runs[r].reset();
  });
}

void MemMap::fold_runs_into_tree() {
  if (runs_.empty()) return;
  // The tree may hold writes newer than a run, so it is built afresh from the newest entries.
  std::vector<std::pair<MemKey, MemEntry>> all;
  all.reserve(size());
  for (auto it = begin(); it != end(); ++it) all.emplace_back(it.key(), it.value());
  std::vector<IncomingKey> incoming;
  for (const auto& [key, entry] : all)
    if (const MemKey::Edge* e = key.as_edge()) incoming.push_back(IncomingKey{e->edge_type, e->dst, e->src});
  MemMap folded;
  folded.entries_.insert_sorted(
      all.size(), [&](std::size_t i) -> const MemKey& { return all[i].first; },
      [&](std::size_t i) { return std::move(all[i]); }, [](const MemKey&, const MemEntry&) {});
  folded.add_incoming(std::move(incoming));
  folded.labelled_ = std::move(labelled_);  // the same keys, wherever their entries sit
  *this = std::move(folded);
}

}  // namespace korvel::storage
