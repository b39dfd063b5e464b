#include "korvel/exec/path_aggregates/chain_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <new>
#include <numeric>
#include <unordered_map>

#include "korvel/base/parallel_for.h"

#include "korvel/exec/query_limits.h"
#include "korvel/read/derived_cache.h"
#include "korvel/read/edge_pairs.h"
#include "korvel/read/label_scan_columns.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/read/table_rows.h"

namespace korvel::exec {
namespace {

using core::PropertyValue;

// The text of a value that decides a dictionary code: equal texts are the same value to every
// expression (floats by their bits, so the two zeros stay apart). None for values not coded.
std::optional<std::string> code_text(const PropertyValue& value) {
  std::string out(1, static_cast<char>(value.kind()));
  return std::visit(
      [&](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, core::NullValue>) {
          return out;
        } else if constexpr (std::is_same_v<T, bool>) {
          return out + (v ? '1' : '0');
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return out + std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return out + std::to_string(std::bit_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return out + v;
        } else if constexpr (std::is_same_v<T, core::DateValue>) {
          return out + std::to_string(v.days_);
        } else if constexpr (std::is_same_v<T, core::DateTimeValue>) {
          return out + std::to_string(v.micros_);
        } else {
          return std::nullopt;
        }
      },
      value.value());
}

template <class T>
std::shared_ptr<const T> cached(const read::Snapshot& snapshot, const std::optional<std::string>& key) {
  if (!key) return nullptr;
  return snapshot.caches()->derived().get<T>(*key);
}

template <class T>
void offer(const read::Snapshot& snapshot, const std::optional<std::string>& key, const std::shared_ptr<const T>& value) {
  if (key) snapshot.caches()->derived().insert(*key, value, value->bytes());
}

// Keeps a piece of an edge type or of several: one heavier than a quarter of the budget only where
// it fits beside what is kept already. Where a query's pieces overflow the budget, each query
// would otherwise push out the ones kept before it, the small ones of the labels among them,
// and keep none for the next.
template <class T>
void offer_edges(const read::Snapshot& snapshot, const std::optional<std::string>& key,
                 const std::shared_ptr<const T>& value) {
  if (!key) return;
  read::DerivedCache& cache = snapshot.caches()->derived();
  if (value->bytes() <= cache.budget() / 4)
    cache.insert(*key, value, value->bytes());
  else
    cache.offer(*key, value, value->bytes());
}

// Keeps a piece that is of use only beside another one already kept (`companion` bytes), when the
// two fit the budget together, so that keeping it never pushes that other one out.
template <class T>
void offer_beside(const read::Snapshot& snapshot, const std::optional<std::string>& key,
                  const std::shared_ptr<const T>& value, std::uint64_t companion, bool edges = false) {
  if (!key || value->bytes() + companion > snapshot.caches()->derived().budget()) return;
  if (edges)
    offer_edges(snapshot, key, value);
  else
    offer(snapshot, key, value);
}

}  // namespace

std::uint32_t NodeIndex::insert(const core::NodeId& id) {
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  const Key key = key_of(id);
  for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
    if (slots_[i] == kNoNode) {
      slots_[i] = static_cast<std::uint32_t>(keys_.size());
      keys_.push_back(key);
      return slots_[i];
    }
    if (keys_[slots_[i]] == key) return slots_[i];
  }
}

void NodeIndex::place_distinct(std::size_t count, const std::function<core::NodeId(std::size_t)>& id_at) {
  keys_.resize(count);
  const std::size_t n = std::bit_ceil(std::max<std::size_t>(64, (count + 1) * 2));
  slots_.assign(n, kNoNode);
  mask_ = n - 1;
  // The slots are cut into regions, each filled by one worker with the ids whose probe starts in
  // it, in id order; an id whose probe would run past its region's end is placed after, one by
  // one. Every id is then where the usual probe from its start finds it: the slots it passes are
  // taken, none freed.
  constexpr std::size_t kRegionBits = 14;
  const std::size_t region_bits = std::min<std::size_t>(kRegionBits, static_cast<std::size_t>(std::countr_zero(n)));
  const std::size_t regions = n >> region_bits;
  std::vector<std::uint32_t> home(count);
  base::parallel_for(count, 1 << 14, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      keys_[k] = key_of(id_at(k));
      home[k] = static_cast<std::uint32_t>(hash(keys_[k]) & mask_);
    }
  });
  // The ids of each region, in id order.
  std::vector<std::uint32_t> first(regions + 1, 0);
  for (std::uint32_t h : home) ++first[(h >> region_bits) + 1];
  for (std::size_t r = 0; r < regions; ++r) first[r + 1] += first[r];
  std::vector<std::uint32_t> order(count);
  {
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    for (std::size_t k = 0; k < count; ++k) order[next[home[k] >> region_bits]++] = static_cast<std::uint32_t>(k);
  }
  std::vector<std::uint8_t> spilled(count, 0);
  base::parallel_for(regions, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::size_t last = (r + 1) << region_bits;
      for (std::uint32_t i = first[r]; i < first[r + 1]; ++i) {
        const std::uint32_t k = order[i];
        std::size_t at = home[k];
        while (at < last && slots_[at] != kNoNode) ++at;
        if (at < last)
          slots_[at] = k;
        else
          spilled[k] = 1;
      }
    }
  });
  for (std::uint32_t k : order) {
    if (spilled[k] == 0) continue;
    std::size_t at = home[k];
    while (slots_[at] != kNoNode) at = (at + 1) & mask_;
    slots_[at] = k;
  }
}

void NodeIndex::find_many(std::span<const core::NodeId> ids, std::uint32_t* out) const {
  if (slots_.empty()) {
    std::fill_n(out, ids.size(), kNoNode);
    return;
  }
  for (std::size_t b = 0; b < ids.size(); b += kBatch) {
    const std::size_t n = std::min(kBatch, ids.size() - b);
    std::array<Key, kBatch> keys;
    std::array<std::size_t, kBatch> home;
    for (std::size_t i = 0; i < n; ++i) {
      keys[i] = key_of(ids[b + i]);
      home[i] = hash(keys[i]) & mask_;
      __builtin_prefetch(&slots_[home[i]]);
    }
    for (std::size_t i = 0; i < n; ++i)
      if (const std::uint32_t at = slots_[home[i]]; at != kNoNode) __builtin_prefetch(&keys_[at]);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t s = home[i];; s = (s + 1) & mask_) {
        const std::uint32_t at = slots_[s];
        if (at == kNoNode || keys_[at] == keys[i]) {
          out[b + i] = at;
          break;
        }
      }
    }
  }
}

std::vector<std::uint32_t> NodeIndex::find_all(const NodeIndex& other) const {
  std::vector<std::uint32_t> out(other.size());
  base::parallel_for(other.size(), 1 << 14, [&](std::size_t begin, std::size_t end) {
    std::array<core::NodeId, kBatch> ids;
    for (std::size_t k = begin; k < end; k += kBatch) {
      const std::size_t n = std::min(kBatch, end - k);
      for (std::size_t i = 0; i < n; ++i) ids[i] = other.id_at(static_cast<std::uint32_t>(k + i));
      find_many(std::span(ids.data(), n), out.data() + k);
    }
  });
  return out;
}

void NodeIndex::grow() {
  const std::size_t n = std::max<std::size_t>(64, slots_.size() * 2);
  slots_.assign(n, kNoNode);
  mask_ = n - 1;
  for (std::uint32_t k = 0; k < keys_.size(); ++k) {
    std::size_t i = hash(keys_[k]) & mask_;
    while (slots_[i] != kNoNode) i = (i + 1) & mask_;
    slots_[i] = k;
  }
}

namespace {

std::optional<std::string> type_key(const read::Snapshot& snapshot, std::string_view piece, const std::string& type) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (key) *key = fmt::format("{}\x1f{}\x1f{}", piece, *key, type);
  return key;
}

struct BuiltType {
  std::shared_ptr<const TypeEnds> ends;
  std::shared_ptr<const TypeEdgeList> list;
};

// The degrees of the ends, from the list.
void count_degrees(TypeEnds& ends, const TypeEdgeList& list) {
  ends.ends.seal();
  ends.out_degree.assign(ends.ends.size(), 0);
  ends.in_degree.assign(ends.ends.size(), 0);
  for (std::size_t i = 0; i < list.src.size(); ++i) {
    ++ends.out_degree[list.src[i]];
    ++ends.in_degree[list.dst[i]];
  }
}

// Both pieces afresh from edges whose `sources` ids strictly ascend (source_at(k) for k below it):
// source k takes position k, the sources placed side by side. walk(first, last, visit) calls
// visit(k, e, partner) for every edge e of the sources [first, last) in edge order, and answers
// whether they decoded; parts of the sources are walked side by side, each checking that the
// partners of a source ascend. Partners that are no source take the next positions, in edge
// order. None where an edge does not decode or ascend (the caller's sequential reads decide then).
template <class SourceAt, class Walk>
std::optional<BuiltType> build_afresh(std::size_t sources, std::uint64_t edges, SourceAt&& source_at, Walk&& walk) {
  auto list = std::make_shared<TypeEdgeList>();
  list->src.resize(edges);
  list->dst.resize(edges);
  auto ends = std::make_shared<TypeEnds>();
  ends->ends.place_distinct(sources, source_at);
  constexpr std::size_t kSourcesPerPart = 4096;
  const std::size_t parts = (sources + kSourcesPerPart - 1) / kSourcesPerPart;
  // A partner that is no source is marked in the list by its number among the part's such
  // partners, with the top bit set, until it has its place.
  constexpr std::uint32_t kOutside = 1U << 31;
  if (sources >= kOutside) return std::nullopt;
  struct Part {
    bool good = false;
    std::uint64_t first_edge = UINT64_MAX, end_edge = 0;
    NodeIndex outside_at;  // the number of each among the part's outside partners
    std::vector<std::uint32_t> loops;
  };
  std::vector<Part> done(parts);
  std::atomic<bool> failed{false};
  base::parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
    try {
      for (std::size_t part = begin; part < end; ++part) {
        Part& p = done[part];
        bool ok = true;
        std::uint32_t last_source = kNoNode;
        std::optional<core::NodeId> previous;
        // The partners are found a batch at a time, so that their lookups overlap.
        std::array<core::NodeId, NodeIndex::kBatch> partners;
        std::array<std::uint32_t, NodeIndex::kBatch> froms, found;
        std::array<std::uint64_t, NodeIndex::kBatch> edges_of;
        std::size_t held = 0;
        auto settle = [&] {
          ends->ends.find_many(std::span(partners.data(), held), found.data());
          for (std::size_t i = 0; i < held; ++i) {
            std::uint32_t to = found[i];
            if (to == kNoNode) to = kOutside | p.outside_at.insert(partners[i]);
            if (froms[i] == to) p.loops.push_back(froms[i]);
            list->src[edges_of[i]] = froms[i];
            list->dst[edges_of[i]] = to;
          }
          held = 0;
        };
        p.good = walk(part * kSourcesPerPart, std::min(sources, (part + 1) * kSourcesPerPart),
                      [&](std::uint32_t from, std::uint64_t e, const core::NodeId& partner) {
                        if (from != last_source) previous.reset();
                        if (previous && !(*previous < partner)) ok = false;
                        last_source = from;
                        previous = partner;
                        p.first_edge = std::min(p.first_edge, e);
                        p.end_edge = std::max(p.end_edge, e + 1);
                        partners[held] = partner;
                        froms[held] = from;
                        edges_of[held] = e;
                        if (++held == NodeIndex::kBatch) settle();
                      }) &&
                 ok;
        settle();
      }
    } catch (...) {
      failed = true;
    }
  });
  // A failed allocation is the query's, as on its own thread: a sequential build would place the
  // ends otherwise than one kept before.
  if (failed) throw std::bad_alloc();
  if (std::ranges::any_of(done, [](const Part& p) { return !p.good; })) return std::nullopt;
  std::vector<std::vector<std::uint32_t>> placed(parts);
  for (std::size_t part = 0; part < parts; ++part) {
    Part& p = done[part];
    placed[part].reserve(p.outside_at.size());
    for (std::uint32_t i = 0; i < p.outside_at.size(); ++i) placed[part].push_back(ends->ends.insert(p.outside_at.id_at(i)));
    ends->self_loops.insert(ends->self_loops.end(), p.loops.begin(), p.loops.end());
  }
  base::parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t part = begin; part < end; ++part) {
      if (placed[part].empty()) continue;
      for (std::uint64_t e = done[part].first_edge; e < done[part].end_edge; ++e)
        if ((list->dst[e] & kOutside) != 0) list->dst[e] = placed[part][list->dst[e] & ~kOutside];
    }
  });
  count_degrees(*ends, *list);
  BuiltType out;
  out.ends = std::move(ends);
  out.list = std::move(list);
  return out;
}

// Both pieces afresh from pairs ascending by source, then destination (as live_edge_pairs lists
// them); none where they do not.
std::optional<BuiltType> build_from_pairs(const std::vector<std::pair<core::NodeId, core::NodeId>>& pairs) {
  // Where each source's run of pairs starts.
  std::vector<std::uint64_t> starts;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0 && pairs[i].first == pairs[i - 1].first) continue;
    if (i > 0 && !(pairs[i - 1].first < pairs[i].first)) return std::nullopt;
    starts.push_back(i);
  }
  starts.push_back(pairs.size());
  return build_afresh(
      starts.size() - 1, pairs.size(), [&](std::size_t k) { return pairs[starts[k]].first; },
      [&](std::size_t first, std::size_t last, auto&& visit) {
        for (std::size_t k = first; k < last; ++k)
          for (std::uint64_t e = starts[k]; e < starts[k + 1]; ++e) visit(static_cast<std::uint32_t>(k), e, pairs[e].second);
        return true;
      });
}

// The same as build_type below, straight from the one table that holds the type's edges: no list
// of pairs in between, and over known ends the table's keys are read in parts side by side. None
// when the entries do not ascend or do not decode (live_edge_pairs decides then).
std::optional<BuiltType> build_from_table(const table::EdgeSstReader& reader, const TypeEnds* known) {
  auto sections = reader.entry_sections();
  if (!sections) return std::nullopt;
  const std::uint64_t keys = reader.key_count();
  if (known != nullptr) {
    auto list = std::make_shared<TypeEdgeList>();
    list->src.resize(reader.edge_count());
    list->dst.resize(reader.edge_count());
    using Pair = std::pair<core::NodeId, core::NodeId>;
    // Lookups only: parts of the keys side by side, each checking that its edges ascend; the
    // parts' first and last edges are checked across parts after.
    constexpr std::uint64_t kKeysPerPart = 4096;
    const std::size_t parts = static_cast<std::size_t>((keys + kKeysPerPart - 1) / kKeysPerPart);
    std::vector<std::uint8_t> good(parts, 0);
    std::vector<std::pair<Pair, Pair>> bounds(parts);
    base::parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t part = begin; part < end; ++part) {
        const std::uint64_t first = part * kKeysPerPart, last = std::min(keys, first + kKeysPerPart);
        std::uint64_t e = reader.first_edge(first);
        bool ok = true;
        std::optional<Pair> previous;
        // The partners are found a batch at a time, so that their lookups overlap. Ends built
        // from this table hold key k at position k; other ends are searched for it.
        std::array<core::NodeId, NodeIndex::kBatch> partners;
        std::size_t held = 0;
        std::uint64_t k = first;
        auto settle = [&] {
          known->ends.find_many(std::span(partners.data(), held), list->dst.data() + e - held);
          for (std::uint64_t i = e - held; i < e; ++i)
            if (list->src[i] == kNoNode || list->dst[i] == kNoNode) ok = false;
          held = 0;
        };
        auto walked = reader.for_each_entry_in(*sections, first, last, [&](const table::EdgeSstEntry& r) {
          const Pair pair(r.key, r.partner);
          if (!previous) {
            bounds[part].first = pair;
          } else if (!(*previous < pair)) {
            ok = false;
          }
          previous = pair;
          while (e == reader.first_edge(k + 1)) ++k;
          const bool placed = k < known->ends.size() && known->ends.id_at(static_cast<std::uint32_t>(k)) == r.key;
          list->src[e] = placed ? static_cast<std::uint32_t>(k) : known->ends.find(r.key);
          partners[held] = r.partner;
          ++e;
          if (++held == NodeIndex::kBatch) settle();
        });
        settle();
        if (!walked || !ok) continue;
        if (previous) bounds[part].second = *previous;
        good[part] = previous ? 1 : 2;  // 2: a part without edges
      }
    });
    const Pair* last = nullptr;
    for (std::size_t part = 0; part < parts; ++part) {
      if (good[part] == 0) return std::nullopt;
      if (good[part] == 2) continue;
      if (last != nullptr && !(*last < bounds[part].first)) return std::nullopt;
      last = &bounds[part].second;
    }
    BuiltType out;
    out.list = std::move(list);
    return out;
  }
  // Afresh: the keys ascend, so they never repeat.
  for (std::uint64_t k = 1; k < keys; ++k)
    if (!(reader.key(*sections, k - 1) < reader.key(*sections, k))) return std::nullopt;
  return build_afresh(
      static_cast<std::size_t>(keys), reader.edge_count(), [&](std::size_t k) { return reader.key(*sections, k); },
      [&](std::size_t first, std::size_t last, auto&& visit) {
        std::uint64_t e = reader.first_edge(first), k = first;
        auto walked = reader.for_each_entry_in(*sections, first, last, [&](const table::EdgeSstEntry& r) {
          while (e == reader.first_edge(k + 1)) ++k;  // past keys without edges (none in a live table)
          visit(static_cast<std::uint32_t>(k), e++, r.partner);
        });
        return walked.has_value();
      });
}

// The list over `known` ends when given, else both pieces afresh. Ends are placed in the order the
// pairs first name them, so a fresh build of one snapshot always gives the same positions.
ExecResult<BuiltType> build_type(const read::Snapshot& snapshot, const std::string& type, const TypeEnds* known) {
  auto sole = read::sole_edge_table(snapshot, type);
  if (!sole) return std::unexpected(ExecError::from_deadline_checked_read(std::move(sole).error()));
  if (*sole) {
    if (std::optional<BuiltType> built = build_from_table(**sole, known)) return std::move(*built);
  }
  KORVEL_TRY(check_deadline());
  auto pairs = read::live_edge_pairs(snapshot, type);
  if (!pairs) return std::unexpected(ExecError::from_deadline_checked_read(std::move(pairs).error()));
  KORVEL_TRY(check_deadline());
  auto list = std::make_shared<TypeEdgeList>();
  list->src.resize(pairs->size());
  list->dst.resize(pairs->size());
  BuiltType out;
  if (known != nullptr) {
    // Lookups only: ranges of pairs side by side.
    std::atomic<bool> missing{false};
    base::parallel_for(pairs->size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
      const core::NodeId* last = nullptr;
      std::uint32_t from = kNoNode;
      for (std::size_t i = begin; i < end; ++i) {
        const auto& [src, dst] = (*pairs)[i];
        if (last == nullptr || *last != src) {
          last = &src;
          from = known->ends.find(src);
        }
        const std::uint32_t to = known->ends.find(dst);
        if (from == kNoNode || to == kNoNode) missing.store(true, std::memory_order_relaxed);
        list->src[i] = from;
        list->dst[i] = to;
      }
    });
    if (!missing) {
      out.list = std::move(list);
      return out;
    }
  }
  if (std::optional<BuiltType> built = build_from_pairs(*pairs)) return std::move(*built);
  auto ends = std::make_shared<TypeEnds>();
  // Pairs come grouped by source, so a source is looked up once per run.
  const core::NodeId* last = nullptr;
  std::uint32_t from = kNoNode;
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    if (i % 65536 == 0) KORVEL_TRY(check_deadline());
    const auto& [src, dst] = (*pairs)[i];
    if (last == nullptr || *last != src) {
      last = &src;
      from = ends->ends.insert(src);
    }
    const std::uint32_t to = ends->ends.insert(dst);
    if (from == to) ends->self_loops.push_back(from);
    list->src[i] = from;
    list->dst[i] = to;
  }
  count_degrees(*ends, *list);
  out.ends = std::move(ends);
  out.list = std::move(list);
  return out;
}

}  // namespace

ExecResult<std::shared_ptr<const TypeEnds>> type_ends(const read::Snapshot& snapshot, const std::string& type,
                                                      std::shared_ptr<const TypeEdgeList>* list, bool alone) {
  const std::optional<std::string> key = type_key(snapshot, "type-ends", type);
  if (auto hit = cached<TypeEnds>(snapshot, key)) return hit;
  KORVEL_ASSIGN_OR_RETURN(BuiltType built, build_type(snapshot, type, nullptr));
  if (alone)
    offer(snapshot, key, built.ends);
  else
    offer_edges(snapshot, key, built.ends);
  // The list came along: kept for the queries that walk the edges, when it fits beside the ends.
  offer_beside(snapshot, type_key(snapshot, "type-edge-list", type), built.list, built.ends->bytes(), true);
  if (list != nullptr) *list = built.list;
  return built.ends;
}

ExecResult<std::shared_ptr<const TypeEdgeList>> type_edge_list(const read::Snapshot& snapshot, const std::string& type,
                                                               const TypeEnds& ends) {
  const std::optional<std::string> key = type_key(snapshot, "type-edge-list", type);
  if (auto hit = cached<TypeEdgeList>(snapshot, key)) return hit;
  KORVEL_ASSIGN_OR_RETURN(BuiltType built, build_type(snapshot, type, &ends));
  if (built.ends != nullptr) {
    // Never so for ends of one snapshot: its edges name the same nodes in every read.
    return std::unexpected(ExecError::runtime("the ends of an edge type differ between two reads of one snapshot"));
  }
  offer_beside(snapshot, key, built.list, ends.bytes(), true);
  return built.list;
}

ExecResult<std::shared_ptr<const EndSpace>> end_space(const read::Snapshot& snapshot,
                                                      const std::vector<std::string>& types,
                                                      const std::vector<std::shared_ptr<const TypeEnds>>& ends) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (key) {
    *key = fmt::format("end-space\x1f{}", *key);
    for (const std::string& t : types) *key += fmt::format("\x1f{}:{}", t.size(), t);
  }
  if (auto hit = cached<EndSpace>(snapshot, key)) return hit;
  auto space = std::make_shared<EndSpace>();
  // The space starts as a copy of the type with the most ends; the others' ends are looked up in
  // it side by side, and those it lacks are placed after, type by type in end order.
  std::size_t largest = 0;
  for (std::size_t t = 1; t < ends.size(); ++t)
    if (ends[t]->ends.size() > ends[largest]->ends.size()) largest = t;
  space->index = ends[largest]->ends;
  space->translate.resize(ends.size());
  for (std::size_t t = 0; t < ends.size(); ++t) {
    KORVEL_TRY(check_deadline());
    std::vector<std::uint32_t>& placed = space->translate[t];
    if (t == largest) {
      placed.resize(ends[t]->ends.size());
      std::iota(placed.begin(), placed.end(), 0U);
      continue;
    }
    placed = space->index.find_all(ends[t]->ends);
  }
  std::size_t outside = 0;
  for (const auto& placed : space->translate) outside += static_cast<std::size_t>(std::ranges::count(placed, kNoNode));
  space->index.reserve(space->index.size() + outside);
  for (std::size_t t = 0; t < ends.size(); ++t) {
    const NodeIndex& index = ends[t]->ends;
    std::vector<std::uint32_t>& placed = space->translate[t];
    for (std::uint32_t n = 0; n < index.size(); ++n)
      if (placed[n] == kNoNode) placed[n] = space->index.insert(index.id_at(n));
  }
  space->index.seal();
  std::shared_ptr<const EndSpace> shared = std::move(space);
  offer_edges(snapshot, key, shared);
  return shared;
}

std::uint64_t LabelColumn::bytes() const {
  std::uint64_t total = codes.capacity() * sizeof(std::uint32_t) + integers.capacity() * sizeof(std::int64_t) +
                        values.capacity() * sizeof(PropertyValue);
  for (const PropertyValue& v : values)
    if (const auto* s = std::get_if<std::string>(&v.value())) total += s->capacity();
  return total;
}

std::uint64_t LabelColumns::bytes() const {
  std::uint64_t total = node_ids->bytes();
  for (const auto& c : parts) total += c->bytes();
  return total;
}

void LabelColumns::combination(std::size_t i, std::string& out) const {
  out.clear();
  for (const auto& c : parts) out.append(reinterpret_cast<const char*>(&c->codes[i]), sizeof(std::uint32_t));
}

core::Row LabelColumns::row(std::size_t i, const std::vector<std::string>& properties, const std::string& name) const {
  core::NodeValue node;
  node.id_ = ids()[i];
  for (std::size_t p = 0; p < properties.size(); ++p) {
    const LabelColumn& c = *parts[p];
    if (c.codes[i] == kAbsent) continue;
    node.properties_.insert_or_assign(properties[p], core::property_value_to_runtime(c.value(c.codes[i])));
  }
  core::Row out;
  out.emplace(name, core::RuntimeValue::node(std::move(node)));
  return out;
}

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The codes of one scanned column over `nodes` rows (none for an absent column).
LabelColumn code_column(std::size_t nodes, const read::ScannedPropertyColumn* scanned) {
  LabelColumn column;
  column.codes.assign(nodes, LabelColumn::kAbsent);
  std::unordered_map<std::string, std::uint32_t> codes;
  // Integers are coded by their value and texts by their bytes: their code texts never meet
  // another kind's, which starts with another kind letter.
  std::unordered_map<std::int64_t, std::uint32_t> integer_codes;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> text_codes;
  bool coded = true;
  if (scanned != nullptr) {
    read::for_each_cell(*scanned, [&](std::size_t row, const PropertyValue& value) {
      if (!coded) return;
      if (const auto* i = std::get_if<std::int64_t>(&value.value())) {
        auto [it, added] = integer_codes.try_emplace(*i, static_cast<std::uint32_t>(column.values.size()));
        if (added) column.values.push_back(value);
        column.codes[row] = it->second;
        return;
      }
      if (const auto* text = std::get_if<std::string>(&value.value())) {
        auto it = text_codes.find(std::string_view(*text));
        if (it == text_codes.end()) {
          it = text_codes.emplace(*text, static_cast<std::uint32_t>(column.values.size())).first;
          column.values.push_back(value);
        }
        column.codes[row] = it->second;
        return;
      }
      std::optional<std::string> text = code_text(value);
      if (!text) {
        coded = false;
        return;
      }
      auto [it, added] = codes.try_emplace(std::move(*text), static_cast<std::uint32_t>(column.values.size()));
      if (added) column.values.push_back(value);
      column.codes[row] = it->second;
    });
  }
  if (!coded) {
    column = LabelColumn{};
    column.coded = false;
    return column;
  }
  const bool integers = !column.values.empty() && std::ranges::all_of(column.values, [](const PropertyValue& v) {
    return std::holds_alternative<std::int64_t>(v.value());
  });
  if (integers) {
    column.integers.reserve(column.values.size());
    for (const PropertyValue& v : column.values) column.integers.push_back(std::get<std::int64_t>(v.value()));
    std::vector<PropertyValue>().swap(column.values);
  }
  return column;
}

}  // namespace

void touch_type_ends(const read::Snapshot& snapshot, const std::vector<std::string>& types) {
  for (const std::string& type : types) cached<TypeEnds>(snapshot, type_key(snapshot, "type-ends", type));
}

ExecResult<std::shared_ptr<const LabelColumns>> label_columns(const read::Snapshot& snapshot, const std::string& label,
                                                              const std::vector<std::string>& properties,
                                                              const std::function<void()>& after_scan) {
  std::optional<std::string> base = read::derived_snapshot_key(snapshot);
  auto key_of = [&](std::string_view piece, const std::string* property) -> std::optional<std::string> {
    if (!base) return std::nullopt;
    std::string key = fmt::format("{}\x1f{}\x1f{}:{}", piece, *base, label.size(), label);
    if (property != nullptr) key += fmt::format("\x1f{}:{}", property->size(), *property);
    return key;
  };
  auto out = std::make_shared<LabelColumns>();
  out->node_ids = cached<LabelIds>(snapshot, key_of("label-ids", nullptr));
  out->parts.resize(properties.size());
  std::vector<std::string> missing;
  for (std::size_t p = 0; p < properties.size(); ++p) {
    out->parts[p] = cached<LabelColumn>(snapshot, key_of("label-column", &properties[p]));
    if (!out->parts[p]) missing.push_back(properties[p]);
  }
  if (out->node_ids && missing.empty()) return std::shared_ptr<const LabelColumns>(std::move(out));
  // One scan reads whatever is missing; the label's nodes are the same in every scan of a snapshot.
  std::ranges::sort(missing);
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  read::LabelScanColumnsOptions options;
  options.properties = missing;
  auto scanned = read::scan_label_columns(snapshot, label, options);
  if (!scanned) return std::unexpected(ExecError::from_deadline_checked_read(std::move(scanned).error()));
  if (after_scan) after_scan();
  const std::size_t nodes = scanned->nodes.size();
  if (!out->node_ids) {
    auto ids = std::make_shared<LabelIds>();
    ids->ids.reserve(nodes);
    for (const read::ScannedNode& v : scanned->nodes) ids->ids.push_back(v.id);
    std::shared_ptr<const LabelIds> shared = std::move(ids);
    offer(snapshot, key_of("label-ids", nullptr), shared);
    out->node_ids = std::move(shared);
  } else if (out->node_ids->ids.size() != nodes) {
    return std::unexpected(ExecError::runtime("the nodes of one label differ between two reads of one snapshot"));
  }
  for (const std::string& p : missing) {
    auto scanned_column = std::ranges::find(scanned->properties, p, &read::ScannedPropertyColumn::name);
    std::shared_ptr<const LabelColumn> column = std::make_shared<LabelColumn>(
        code_column(nodes, scanned_column == scanned->properties.end() ? nullptr : &*scanned_column));
    offer_beside(snapshot, key_of("label-column", &p), column, out->node_ids->bytes());
    for (std::size_t q = 0; q < properties.size(); ++q)
      if (properties[q] == p) out->parts[q] = column;
  }
  return std::shared_ptr<const LabelColumns>(std::move(out));
}

}  // namespace korvel::exec
