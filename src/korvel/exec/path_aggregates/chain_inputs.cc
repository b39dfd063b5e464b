#include "korvel/exec/path_aggregates/chain_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <mutex>
#include <atomic>
#include <new>
#include <numeric>
#include <unordered_map>

#include "korvel/base/parallel_for.h"
#include "korvel/base/striped_locks.h"

#include "korvel/exec/path_aggregates/column_codes.h"
#include "korvel/exec/query_limits.h"
#include "korvel/read/derived_cache.h"
#include "korvel/read/edge_pairs.h"
#include "korvel/read/label_scan_columns.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/read/table_rows.h"

namespace korvel::exec {
namespace {

using core::PropertyValue;

template <class T>
std::shared_ptr<const T> cached(const read::Snapshot& snapshot, const std::optional<std::string>& key) {
  if (!key) return nullptr;
  return snapshot.caches()->derived().get<T>(*key);
}

template <class T>
std::shared_ptr<const T> peek(const read::Snapshot& snapshot, const std::optional<std::string>& key) {
  if (!key) return nullptr;
  return snapshot.caches()->derived().peek<T>(*key);
}

// Keeps a piece that a query walks (edge ends and lists, a space's translation, a label's columns,
// ids that name nodes), pushing out the spare pieces and then what was used least recently; one
// that would leave room for little else only where it fits beside all but the spare pieces. A
// query whose pieces overflow the budget would otherwise push out the ones kept before it, and
// keep none for the next.
template <class T>
void offer_walked(const read::Snapshot& snapshot, const std::optional<std::string>& key,
                  const std::shared_ptr<const T>& value) {
  if (!key) return;
  read::DerivedCache& cache = snapshot.caches()->derived();
  const std::uint64_t bytes = value->bytes();  // a pass over every value of a text column
  if (bytes <= cache.budget() / 4 * 3)
    cache.insert(*key, value, bytes);
  else
    cache.offer(*key, value, bytes);
}

// The share of the budget up to which a piece that serves only to build others is kept like any.
constexpr std::uint64_t kSpareShare = 16;

// Keeps a piece that serves only to build the walked ones again (the ids of ends and labels): a
// small one like any other, a large one only where it fits beside what is kept, as the first to go.
// A query whose walked pieces are all kept never reads these, so they never push those out.
template <class T>
void keep_spare(const read::Snapshot& snapshot, const std::optional<std::string>& key,
                const std::shared_ptr<const T>& value) {
  if (!key) return;
  read::DerivedCache& cache = snapshot.caches()->derived();
  if (value->bytes() <= cache.budget() / kSpareShare)
    cache.insert(*key, value, value->bytes());
  else
    cache.keep_spare(*key, value, value->bytes());
}

}  // namespace

TypeEdgeList::TypeEdgeList(std::vector<std::uint32_t> src, std::vector<std::uint32_t> dst, std::size_t ends)
    : dst_(std::move(dst)) {
  const bool ascending = std::ranges::is_sorted(src) && dst_.size() < UINT32_MAX &&
                         std::ranges::all_of(src, [&](std::uint32_t s) { return s < ends; });
  if (!ascending) {
    src_ = std::move(src);
    return;
  }
  first_.assign(ends + 1, 0);
  for (std::uint32_t s : src) ++first_[s + 1];
  for (std::size_t e = 0; e < ends; ++e) first_[e + 1] += first_[e];
}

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

// The edges as built: a source and a destination position per edge.
struct EdgePositions {
  std::vector<std::uint32_t> src;
  std::vector<std::uint32_t> dst;
};

std::shared_ptr<const TypeEdgeList> compact(EdgePositions&& edges, std::size_t ends) {
  return std::make_shared<const TypeEdgeList>(std::move(edges.src), std::move(edges.dst), ends);
}

struct BuiltType {
  std::shared_ptr<const TypeEnds> ends;
  std::shared_ptr<const NodeIndex> index;
  std::shared_ptr<const TypeEdgeList> list;
};

// The degrees of the ends, from the list.
void count_degrees(TypeEnds& ends, NodeIndex& index, const EdgePositions& list) {
  index.seal();
  ends.out_degree.assign(index.size(), 0);
  ends.in_degree.assign(index.size(), 0);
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
  auto list = std::make_shared<EdgePositions>();
  list->src.resize(edges);
  list->dst.resize(edges);
  auto ends = std::make_shared<TypeEnds>();
  auto index = std::make_shared<NodeIndex>();
  index->place_distinct(sources, source_at);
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
          index->find_many(std::span(partners.data(), held), found.data());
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
    for (std::uint32_t i = 0; i < p.outside_at.size(); ++i) placed[part].push_back(index->insert(p.outside_at.id_at(i)));
    ends->self_loops.insert(ends->self_loops.end(), p.loops.begin(), p.loops.end());
  }
  base::parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t part = begin; part < end; ++part) {
      if (placed[part].empty()) continue;
      for (std::uint64_t e = done[part].first_edge; e < done[part].end_edge; ++e)
        if ((list->dst[e] & kOutside) != 0) list->dst[e] = placed[part][list->dst[e] & ~kOutside];
    }
  });
  count_degrees(*ends, *index, *list);
  BuiltType out;
  out.list = compact(std::move(*list), ends->size());
  out.ends = std::move(ends);
  out.index = std::move(index);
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
std::optional<BuiltType> build_from_table(const table::EdgeSstReader& reader, const NodeIndex* known) {
  auto sections = reader.entry_sections();
  if (!sections) return std::nullopt;
  const std::uint64_t keys = reader.key_count();
  if (known != nullptr) {
    auto list = std::make_shared<EdgePositions>();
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
          known->find_many(std::span(partners.data(), held), list->dst.data() + e - held);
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
          const bool placed = k < known->size() && known->id_at(static_cast<std::uint32_t>(k)) == r.key;
          list->src[e] = placed ? static_cast<std::uint32_t>(k) : known->find(r.key);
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
    out.list = compact(std::move(*list), known->size());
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
ExecResult<BuiltType> build_type(const read::Snapshot& snapshot, const std::string& type, const NodeIndex* known) {
  auto sole = read::sole_edge_table(snapshot, type);
  if (!sole) return std::unexpected(ExecError::from_deadline_checked_read(std::move(sole).error()));
  if (*sole) {
    if (std::optional<BuiltType> built = build_from_table(**sole, known)) return std::move(*built);
  }
  KORVEL_TRY(check_deadline());
  auto pairs = read::live_edge_pairs(snapshot, type);
  if (!pairs) return std::unexpected(ExecError::from_deadline_checked_read(std::move(pairs).error()));
  KORVEL_TRY(check_deadline());
  auto list = std::make_shared<EdgePositions>();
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
          from = known->find(src);
        }
        const std::uint32_t to = known->find(dst);
        if (from == kNoNode || to == kNoNode) missing.store(true, std::memory_order_relaxed);
        list->src[i] = from;
        list->dst[i] = to;
      }
    });
    if (!missing) {
      out.list = compact(std::move(*list), known->size());
      return out;
    }
  }
  if (std::optional<BuiltType> built = build_from_pairs(*pairs)) return std::move(*built);
  auto ends = std::make_shared<TypeEnds>();
  auto index = std::make_shared<NodeIndex>();
  // Pairs come grouped by source, so a source is looked up once per run.
  const core::NodeId* last = nullptr;
  std::uint32_t from = kNoNode;
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    if (i % 65536 == 0) KORVEL_TRY(check_deadline());
    const auto& [src, dst] = (*pairs)[i];
    if (last == nullptr || *last != src) {
      last = &src;
      from = index->insert(src);
    }
    const std::uint32_t to = index->insert(dst);
    if (from == to) ends->self_loops.push_back(from);
    list->src[i] = from;
    list->dst[i] = to;
  }
  count_degrees(*ends, *index, *list);
  out.list = compact(std::move(*list), ends->size());
  out.ends = std::move(ends);
  out.index = std::move(index);
  return out;
}

}  // namespace

namespace {

// Keeps the pieces of a type that were built for its ends: the ends, which the query walks, and
// the ids and the list that came along as spare pieces, until a query walks them (keep_walked).
void keep_type(const read::Snapshot& snapshot, const std::string& type, const BuiltType& built) {
  keep_spare(snapshot, type_key(snapshot, "type-index", type), built.index);
  keep_spare(snapshot, type_key(snapshot, "type-edge-list", type), built.list);
  offer_walked(snapshot, type_key(snapshot, "type-ends", type), built.ends);
}

// A type's ids and list (when `list`), built again over the ends kept: the same positions, since
// one snapshot always gives the ids the same places.
ExecResult<BuiltType> rebuild_type(const read::Snapshot& snapshot, const std::string& type, const TypeEnds& ends,
                                   bool list) {
  BuiltType built;
  if (list) {
    built.index = peek<NodeIndex>(snapshot, type_key(snapshot, "type-index", type));
    if (built.index) {
      KORVEL_ASSIGN_OR_RETURN(BuiltType over, build_type(snapshot, type, built.index.get()));
      // Never so for ends of one snapshot: its edges name the same nodes in every read.
      if (over.ends != nullptr)
        return std::unexpected(ExecError::runtime("the ends of an edge type differ between two reads of one snapshot"));
      built.list = std::move(over.list);
      offer_walked(snapshot, type_key(snapshot, "type-edge-list", type), built.list);
      return built;
    }
  }
  KORVEL_ASSIGN_OR_RETURN(built, build_type(snapshot, type, nullptr));
  if (built.ends->size() != ends.size())
    return std::unexpected(ExecError::runtime("the ends of an edge type differ between two reads of one snapshot"));
  keep_spare(snapshot, type_key(snapshot, "type-index", type), built.index);
  if (list) offer_walked(snapshot, type_key(snapshot, "type-edge-list", type), built.list);
  return built;
}

}  // namespace

ExecResult<std::shared_ptr<const TypeEnds>> type_ends(const read::Snapshot& snapshot, const std::string& type,
                                                      TypePieces* pieces) {
  const std::optional<std::string> key = type_key(snapshot, "type-ends", type);
  if (auto hit = cached<TypeEnds>(snapshot, key)) return hit;
  KORVEL_ASSIGN_OR_RETURN(BuiltType built, build_type(snapshot, type, nullptr));
  keep_type(snapshot, type, built);
  if (pieces != nullptr) {
    pieces->index = built.index;
    pieces->list = built.list;
  }
  return built.ends;
}

ExecResult<std::shared_ptr<const NodeIndex>> type_index(const read::Snapshot& snapshot, const std::string& type,
                                                        const TypeEnds& ends, bool walked) {
  const std::optional<std::string> key = type_key(snapshot, "type-index", type);
  if (auto hit = walked ? cached<NodeIndex>(snapshot, key) : peek<NodeIndex>(snapshot, key)) return hit;
  KORVEL_ASSIGN_OR_RETURN(BuiltType built, rebuild_type(snapshot, type, ends, false));
  return built.index;
}

ExecResult<std::shared_ptr<const TypeEdgeList>> type_edge_list(const read::Snapshot& snapshot, const std::string& type,
                                                               const TypeEnds& ends) {
  if (auto hit = cached<TypeEdgeList>(snapshot, type_key(snapshot, "type-edge-list", type))) return hit;
  KORVEL_ASSIGN_OR_RETURN(BuiltType built, rebuild_type(snapshot, type, ends, true));
  return built.list;
}

namespace {

std::optional<std::string> space_key(const read::Snapshot& snapshot, std::string_view piece,
                                     const std::vector<std::string>& types) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (key) {
    *key = fmt::format("{}\x1f{}", piece, *key);
    for (const std::string& t : types) *key += fmt::format("\x1f{}:{}", t.size(), t);
  }
  return key;
}

struct BuiltSpace {
  std::shared_ptr<const EndSpace> space;
  std::shared_ptr<const NodeIndex> index;
};

// The space and its ids afresh from the types' ids; both are kept as the types' pieces are.
ExecResult<BuiltSpace> build_space(const read::Snapshot& snapshot, const std::vector<std::string>& types,
                                   const std::vector<std::shared_ptr<const TypeEnds>>& ends,
                                   const std::vector<std::shared_ptr<const NodeIndex>>& held) {
  std::vector<std::shared_ptr<const NodeIndex>> indexes(types.size());
  for (std::size_t t = 0; t < types.size(); ++t) {
    indexes[t] = t < held.size() ? held[t] : nullptr;
    // Read without marking them used: they serve only to build the space.
    if (!indexes[t]) {
      KORVEL_ASSIGN_OR_RETURN(indexes[t], type_index(snapshot, types[t], *ends[t], false));
    }
  }
  auto space = std::make_shared<EndSpace>();
  auto index = std::make_shared<NodeIndex>();
  // The space starts as a copy of the type with the most ends; the others' ends are looked up in
  // it side by side, and those it lacks are placed after, type by type in end order.
  std::size_t largest = 0;
  for (std::size_t t = 1; t < indexes.size(); ++t)
    if (indexes[t]->size() > indexes[largest]->size()) largest = t;
  *index = *indexes[largest];
  space->translate.resize(indexes.size());
  for (std::size_t t = 0; t < indexes.size(); ++t) {
    KORVEL_TRY(check_deadline());
    // The largest type's ends keep their positions: its translation is left empty.
    if (t != largest) space->translate[t] = index->find_all(*indexes[t]);
  }
  std::size_t outside = 0;
  for (const auto& placed : space->translate) outside += static_cast<std::size_t>(std::ranges::count(placed, kNoNode));
  index->reserve(index->size() + outside);
  for (std::size_t t = 0; t < indexes.size(); ++t) {
    if (t == largest) continue;
    const NodeIndex& of_type = *indexes[t];
    std::vector<std::uint32_t>& placed = space->translate[t];
    for (std::uint32_t n = 0; n < of_type.size(); ++n)
      if (placed[n] == kNoNode) placed[n] = index->insert(of_type.id_at(n));
  }
  index->seal();
  space->count = index->size();
  BuiltSpace out;
  out.index = std::move(index);
  out.space = std::move(space);
  keep_spare(snapshot, space_key(snapshot, "end-space-index", types), out.index);
  offer_walked(snapshot, space_key(snapshot, "end-space", types), out.space);
  return out;
}

}  // namespace

void keep_walked(const read::Snapshot& snapshot, const std::string& type, const std::shared_ptr<const TypeEdgeList>& list) {
  offer_walked(snapshot, type_key(snapshot, "type-edge-list", type), list);
}

void keep_walked(const read::Snapshot& snapshot, const std::vector<std::string>& types,
                 const std::shared_ptr<const NodeIndex>& index) {
  if (types.size() == 1)
    offer_walked(snapshot, type_key(snapshot, "type-index", types.front()), index);
  else
    offer_walked(snapshot, space_key(snapshot, "end-space-index", types), index);
}

std::shared_ptr<const NodeIndex> kept_index(const read::Snapshot& snapshot, const std::vector<std::string>& types) {
  if (types.size() == 1) return peek<NodeIndex>(snapshot, type_key(snapshot, "type-index", types.front()));
  return peek<NodeIndex>(snapshot, space_key(snapshot, "end-space-index", types));
}

ExecResult<std::shared_ptr<const EndSpace>> end_space(const read::Snapshot& snapshot,
                                                      const std::vector<std::string>& types,
                                                      const std::vector<std::shared_ptr<const TypeEnds>>& ends,
                                                      const std::vector<std::shared_ptr<const NodeIndex>>& held) {
  if (auto hit = cached<EndSpace>(snapshot, space_key(snapshot, "end-space", types))) return hit;
  KORVEL_ASSIGN_OR_RETURN(BuiltSpace built, build_space(snapshot, types, ends, held));
  return built.space;
}

ExecResult<std::shared_ptr<const NodeIndex>> end_space_index(const read::Snapshot& snapshot,
                                                             const std::vector<std::string>& types,
                                                             const std::vector<std::shared_ptr<const TypeEnds>>& ends,
                                                             const std::vector<std::shared_ptr<const NodeIndex>>& held,
                                                             bool walked) {
  const std::optional<std::string> key = space_key(snapshot, "end-space-index", types);
  if (auto hit = walked ? cached<NodeIndex>(snapshot, key) : peek<NodeIndex>(snapshot, key)) return hit;
  KORVEL_ASSIGN_OR_RETURN(BuiltSpace built, build_space(snapshot, types, ends, held));
  return built.index;
}

std::uint64_t LabelColumn::bytes() const {
  std::uint64_t total = codes.capacity() * sizeof(std::uint32_t) + integers.capacity() * sizeof(std::int64_t) +
                        values.capacity() * sizeof(PropertyValue);
  for (const PropertyValue& v : values)
    if (const auto* s = std::get_if<std::string>(&v.value())) total += s->capacity();
  return total;
}

std::optional<std::size_t> LabelColumns::size() const {
  if (node_ids) return node_ids->ids.size();
  for (const auto& c : parts)
    if (c && c->coded) return c->nodes;
  return std::nullopt;
}

std::uint64_t LabelColumns::bytes() const {
  std::uint64_t total = node_ids ? node_ids->bytes() : 0;
  for (const auto& c : parts) total += c->bytes();
  return total;
}

void LabelColumns::combination(std::size_t i, std::string& out) const {
  out.clear();
  for (const auto& c : parts) {
    const std::uint32_t code = c->code(i);
    out.append(reinterpret_cast<const char*>(&code), sizeof(std::uint32_t));
  }
}

core::Row LabelColumns::row(std::size_t i, const std::vector<std::string>& properties, const std::string& name) const {
  core::NodeValue node;
  // The callers' expressions read the node's properties, and its id only where the id column was
  // read, which brings the ids along.
  if (node_ids) node.id_ = ids()[i];
  for (std::size_t p = 0; p < properties.size(); ++p) {
    if (properties[p] == kNodeIdKey) continue;
    const LabelColumn& c = *parts[p];
    const std::uint32_t code = c.code(i);
    if (code == kAbsent) continue;
    node.properties_.insert_or_assign(properties[p], core::property_value_to_runtime(c.value(code)));
  }
  core::Row out;
  out.emplace(name, core::RuntimeValue::node(std::move(node)));
  return out;
}

void touch_type_ends(const read::Snapshot& snapshot, const std::vector<std::string>& types) {
  for (const std::string& type : types) {
    cached<TypeEnds>(snapshot, type_key(snapshot, "type-ends", type));
    cached<TypeEdgeList>(snapshot, type_key(snapshot, "type-edge-list", type));
  }
}

namespace {

std::optional<std::string> label_key(const read::Snapshot& snapshot, std::string_view piece, const std::string& label,
                                     const std::string* property = nullptr) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (!key) return key;
  *key = fmt::format("{}\x1f{}\x1f{}:{}", piece, *key, label.size(), label);
  if (property != nullptr) *key += fmt::format("\x1f{}:{}", property->size(), *property);
  return key;
}

}  // namespace

namespace {

// The ids of the nodes a scan of the label met, kept as a spare piece.
std::shared_ptr<const LabelIds> keep_label_ids(const read::Snapshot& snapshot, const std::string& label,
                                               const read::LabelScanColumns& scanned) {
  auto ids = std::make_shared<LabelIds>();
  ids->ids.reserve(scanned.nodes.size());
  for (const read::ScannedNode& v : scanned.nodes) ids->ids.push_back(v.id);
  std::shared_ptr<const LabelIds> shared = std::move(ids);
  keep_spare(snapshot, label_key(snapshot, "label-ids", label), shared);
  return shared;
}

// The column of the nodes' id texts, each node a value of its own in node order.
std::shared_ptr<const LabelColumn> id_column(const LabelIds& ids) {
  auto column = std::make_shared<LabelColumn>();
  column->nodes = ids.ids.size();
  column->values.resize(ids.ids.size());
  base::parallel_for(ids.ids.size(), 16384, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) column->values[i] = PropertyValue::str(ids.ids[i].to_string());
  });
  return column;
}

// The column of the nodes' label sets: a code per node, a list of label texts per code.
std::shared_ptr<const LabelColumn> label_set_column(const read::LabelScanColumns& scanned) {
  auto column = std::make_shared<LabelColumn>();
  column->nodes = scanned.nodes.size();
  column->codes.reserve(scanned.nodes.size());
  for (const read::ScannedNode& node : scanned.nodes) column->codes.push_back(node.labels);
  column->values.reserve(scanned.label_sets.size());
  for (const read::LabelSet& set : scanned.label_sets) {
    core::PropertyList texts;
    for (const std::string& label : set) texts.push_back(PropertyValue::str(label));
    column->values.push_back(PropertyValue::list(std::move(texts)));
  }
  return column;
}

}  // namespace

namespace {

// Recursive: a build that finds its columns kept meanwhile reads the label's ids under the lock.
std::recursive_mutex& label_build_lock(const std::string& label) {
  static base::StripedLocks<std::recursive_mutex> locks;
  return locks.of_hash(std::hash<std::string>{}(label));
}

}  // namespace

ExecResult<std::shared_ptr<const LabelColumns>> label_columns(const read::Snapshot& snapshot, const std::string& label,
                                                              const std::vector<std::string>& properties,
                                                              const std::function<void()>& after_scan) {
  auto out = std::make_shared<LabelColumns>();
  // The ids only serve to place the nodes: read without marking them used.
  out->node_ids = peek<LabelIds>(snapshot, label_key(snapshot, "label-ids", label));
  out->parts.resize(properties.size());
  std::vector<std::string> missing;
  for (std::size_t p = 0; p < properties.size(); ++p) {
    out->parts[p] = cached<LabelColumn>(snapshot, label_key(snapshot, "label-column", label, &properties[p]));
    if (!out->parts[p]) missing.push_back(properties[p]);
  }
  // The id column comes from the ids, never from a scan of properties; the label sets from the
  // scan's nodes.
  const bool reads_ids = std::ranges::find(properties, kNodeIdKey) != properties.end();
  const bool id_missing = std::erase(missing, std::string(kNodeIdKey)) != 0;
  bool labels_missing = std::erase(missing, std::string(kLabelSetKey)) != 0;
  auto place_ids = [&]() -> ExecResult<void> {
    if (!reads_ids) return {};
    if (!out->node_ids) {
      KORVEL_ASSIGN_OR_RETURN(out->node_ids, label_ids(snapshot, label));
    }
    for (const auto& part : out->parts)
      if (part && part->coded && part->nodes != out->node_ids->ids.size())
        return std::unexpected(ExecError::runtime("the nodes of one label differ between two reads of one snapshot"));
    if (!id_missing) return {};
    std::shared_ptr<const LabelColumn> column = id_column(*out->node_ids);
    const std::string key(kNodeIdKey);
    offer_walked(snapshot, label_key(snapshot, "label-column", label, &key), column);
    for (std::size_t q = 0; q < properties.size(); ++q)
      if (properties[q] == kNodeIdKey) out->parts[q] = column;
    return {};
  };
  if (missing.empty() && !labels_missing) {
    KORVEL_TRY(place_ids());
    return std::shared_ptr<const LabelColumns>(std::move(out));
  }
  // One scan of a label at a time: readers beside each other (the parts of a query, or queries)
  // that miss the same columns wait for the first to keep them, instead of each scanning the label
  // and holding a copy. What was kept meanwhile is taken without counting a second look.
  const std::lock_guard building(label_build_lock(label));
  const base::ScopedComputePool on_build_pool(base::build_pool());  // others may wait asleep on the lock
  auto kept_meanwhile = [&](const std::string& p) {
    auto hit = peek<LabelColumn>(snapshot, label_key(snapshot, "label-column", label, &p));
    if (hit)
      for (std::size_t q = 0; q < properties.size(); ++q)
        if (properties[q] == p) out->parts[q] = hit;
    return hit != nullptr;
  };
  std::erase_if(missing, kept_meanwhile);
  if (labels_missing && kept_meanwhile(std::string(kLabelSetKey))) labels_missing = false;
  if (missing.empty() && !labels_missing) {
    KORVEL_TRY(place_ids());
    return std::shared_ptr<const LabelColumns>(std::move(out));
  }
  // One scan reads whatever is missing; the label's nodes are the same in every scan of a snapshot.
  std::ranges::sort(missing);
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  read::LabelScanColumnsOptions options;
  options.properties = missing;
  auto scanned = read::scan_label_columns(snapshot, label, options);
  if (!scanned) return std::unexpected(ExecError::from_deadline_checked_read(std::move(scanned).error()));
  if (after_scan) after_scan();
  const std::size_t nodes = scanned->nodes.size();
  const std::optional<std::size_t> known = out->size();
  if (known && *known != nodes)
    return std::unexpected(ExecError::runtime("the nodes of one label differ between two reads of one snapshot"));
  if (!out->node_ids) out->node_ids = keep_label_ids(snapshot, label, *scanned);
  // Each column is coded on its own, side by side.
  std::vector<std::shared_ptr<const LabelColumn>> coded(missing.size());
  base::parallel_for(missing.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m) {
      auto scanned_column = std::ranges::find(scanned->properties, missing[m], &read::ScannedPropertyColumn::name);
      coded[m] = std::make_shared<LabelColumn>(
          code_column(nodes, scanned_column == scanned->properties.end() ? nullptr : &*scanned_column));
    }
  });
  for (std::size_t m = 0; m < missing.size(); ++m) {
    const std::string& p = missing[m];
    offer_walked(snapshot, label_key(snapshot, "label-column", label, &p), coded[m]);
    for (std::size_t q = 0; q < properties.size(); ++q)
      if (properties[q] == p) out->parts[q] = coded[m];
  }
  if (labels_missing) {
    std::shared_ptr<const LabelColumn> column = label_set_column(*scanned);
    const std::string key(kLabelSetKey);
    offer_walked(snapshot, label_key(snapshot, "label-column", label, &key), column);
    for (std::size_t q = 0; q < properties.size(); ++q)
      if (properties[q] == key) out->parts[q] = column;
  }
  KORVEL_TRY(place_ids());
  return std::shared_ptr<const LabelColumns>(std::move(out));
}

std::shared_ptr<const LabelColumns> kept_label_columns(const read::Snapshot& snapshot, const std::string& label,
                                                       const std::vector<std::string>& properties) {
  auto out = std::make_shared<LabelColumns>();
  out->node_ids = cached<LabelIds>(snapshot, label_key(snapshot, "label-ids", label));
  if (!out->node_ids) return nullptr;
  out->parts.reserve(properties.size());
  for (const std::string& p : properties) {
    out->parts.push_back(cached<LabelColumn>(snapshot, label_key(snapshot, "label-column", label, &p)));
    if (!out->parts.back()) return nullptr;
  }
  return out;
}

ExecResult<std::shared_ptr<const LabelIds>> label_ids(const read::Snapshot& snapshot, const std::string& label) {
  if (auto hit = peek<LabelIds>(snapshot, label_key(snapshot, "label-ids", label))) return hit;
  const std::lock_guard building(label_build_lock(label));
  const base::ScopedComputePool on_build_pool(base::build_pool());  // others may wait asleep on the lock
  if (auto hit = peek<LabelIds>(snapshot, label_key(snapshot, "label-ids", label))) return hit;
  read::LabelScanColumnsOptions options;
  options.properties = std::vector<std::string>{};
  auto scanned = read::scan_label_columns(snapshot, label, options);
  if (!scanned) return std::unexpected(ExecError::from_deadline_checked_read(std::move(scanned).error()));
  return keep_label_ids(snapshot, label, *scanned);
}

}  // namespace korvel::exec
