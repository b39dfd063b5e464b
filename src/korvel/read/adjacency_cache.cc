/*
 * Charges built adjacencies against a byte budget that the stream cursors share. A reader first
 * asks ranged_request, which counts the lookups of a key not yet built; once that says no,
 * get_or_build returns the entry or builds it under the key's stripe lock alone, so hits on other
 * keys need not wait. Room is made just before an entry goes in, and the running total is mirrored
 * in an atomic that cursor_room reads without a lock.
 */
#include "korvel/read/adjacency_cache.h"

#include "korvel/base/parallel_for.h"

#include <limits>
#include <tuple>

#include "korvel/read/cache_keys.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/process_caches.h"

namespace korvel::read {

// manifest_version stays out because operator== ignores it, and equal keys must hash alike. The
// prefix is hashed by its text, since two pointers to equal text compare equal.
std::size_t AdjacencyKeyHash::operator()(const AdjacencyKey& k) const {
  std::size_t h = mix_hash(std::hash<std::uint64_t>{}(k.store), std::hash<std::string_view>{}(*k.prefix));
  h = mix_hash(h, std::hash<std::string_view>{}(k.tables));
  h = mix_hash(h, std::hash<std::string_view>{}(k.edge_type));
  return mix_hash(h, static_cast<std::size_t>(k.direction));
}

std::shared_ptr<const Csr> AdjacencyCache::get(const AdjacencyKey& key) {
  std::lock_guard lock(entries_mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    bump(counters_.misses);
    return nullptr;
  }
  bump(counters_.hits);
  return it->second;
}

std::shared_ptr<const Csr> AdjacencyCache::find(const AdjacencyKey& key) const {
  std::lock_guard lock(entries_mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

core::StorageResult<std::shared_ptr<const Csr>> AdjacencyCache::get_or_build(
    const AdjacencyKey& key, const std::function<core::StorageResult<Csr>()>& build) {
  if (auto hit = get(key)) return hit;
  std::lock_guard building(build_mu_.of_hash(AdjacencyKeyHash{}(key)));
  // Looks with find rather than get, so a reader that waited for another's build stays counted as
  // one miss.
  if (auto built_meanwhile = find(key)) return built_meanwhile;
  std::optional<Csr> fresh;
  {
    // Readers of the key wait on the lock, perhaps on every compute worker: the build fans out on
    // the pool kept for builds.
    const base::ScopedComputePool on_build_pool(base::build_pool());
    KORVEL_ASSIGN_OR_RETURN(fresh, build());
  }
  Csr built = std::move(*fresh);
  bump(counters_.inserts);
  auto csr = std::make_shared<const Csr>(std::move(built));
  const std::uint64_t weight = csr->weight();

  std::lock_guard entries_lock(entries_mu_);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  // The count goes once the key is built, so a key evicted later is granted its ranged lookups
  // afresh.
  requested_.erase(key);
  std::lock_guard usage_lock(usage_mu_);
  // Done before the insert, so the new entry cannot be its own victim. One heavier than the whole
  // budget is still stored, alone in the map, and goes when the next one is inserted.
  make_room(weight);
  entries_.emplace(key, csr);
  used_bytes_ = weight > std::numeric_limits<std::uint64_t>::max() - used_bytes_
                    ? std::numeric_limits<std::uint64_t>::max()
                    : used_bytes_ + weight;
  adjacency_bytes_.store(used_bytes_, std::memory_order_relaxed);
  return csr;
}

bool AdjacencyCache::ranged_request(const AdjacencyKey& key, std::uint64_t allowed) {
  constexpr std::size_t kMaxRequested = 4096;
  std::lock_guard lock(entries_mu_);
  if (entries_.contains(key)) return false;
  auto it = requested_.find(key);
  if (it == requested_.end()) {
    if (requested_.size() >= kMaxRequested) requested_.clear();
    it = requested_.emplace(key, 0).first;
  }
  if (it->second >= allowed) return false;
  ++it->second;
  return true;
}

void AdjacencyCache::make_room(std::uint64_t weight) {
  // Cursors are given up first: an adjacency serves every lookup of its tables.
  const std::uint64_t wanted = used_bytes_ > budget_ || weight > budget_ - used_bytes_ ? budget_ : used_bytes_ + weight;
  // With a budget of 100 and 70 used, a weight of 20 leaves the cursors 10 and evicts nothing; a
  // weight of 50 leaves them 0 and evicts until at most 50 is used.
  cursors_.shrink_to(budget_ - wanted);
  // Covers each field operator== compares, so no two entries tie and the victim does not depend on
  // the map's iteration order.
  auto order = [](const AdjacencyKey& k) {
    return std::tie(k.manifest_version, k.edge_type, k.store, *k.prefix, k.direction, k.tables);
  };
  while (!entries_.empty() && (used_bytes_ > budget_ || weight > budget_ - used_bytes_)) {
    auto victim = entries_.begin();
    for (auto it = std::next(entries_.begin()); it != entries_.end(); ++it)
      if (order(it->first) < order(victim->first)) victim = it;
    // The Csr is const, so this is the weight added at its insert. Readers holding the pointer
    // keep it alive uncounted.
    const std::uint64_t w = victim->second->weight();
    used_bytes_ = w > used_bytes_ ? 0 : used_bytes_ - w;
    entries_.erase(victim);
    bump(counters_.evictions);
  }
  adjacency_bytes_.store(used_bytes_, std::memory_order_relaxed);
}

std::uint64_t AdjacencyCache::cursor_room() const {
  const std::uint64_t used = adjacency_bytes_.load(std::memory_order_relaxed);
  return used >= budget_ ? 0 : budget_ - used;
}

std::uint64_t AdjacencyCache::used_bytes() const {
  std::lock_guard entries_lock(entries_mu_);
  std::lock_guard usage_lock(usage_mu_);
  const std::uint64_t cursors = cursors_.bytes();
  return used_bytes_ > std::numeric_limits<std::uint64_t>::max() - cursors ? std::numeric_limits<std::uint64_t>::max()
                                                                          : used_bytes_ + cursors;
}

std::size_t AdjacencyCache::size() const {
  std::lock_guard lock(entries_mu_);
  return entries_.size();
}

std::shared_ptr<AdjacencyCache> process_adjacency_cache() {
  static const std::shared_ptr<AdjacencyCache> cache = [] {
    const auto& c = process_cache_config();
    return c.adjacency_bytes ? std::make_shared<AdjacencyCache>(*c.adjacency_bytes) : nullptr;
  }();
  return cache;
}

}  // namespace korvel::read
