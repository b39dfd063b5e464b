/*
 * Keeps node answers in two indexes that change together under one mutex: entries_ finds an answer
 * by key, order_ sorts the same keys by manifest version and tick for eviction. A hit leaves
 * order_ untouched, so age within a version counts from insertion.
 */
#include "korvel/read/node_cache.h"

#include <functional>

#include "korvel/read/cache_keys.h"

namespace korvel::read {

std::size_t NodeCacheKeyHash::operator()(const NodeCacheKey& k) const {
  std::size_t h = std::hash<core::NodeId>{}(k.id);
  h = mix_hash(h, std::hash<std::string_view>{}(k.label));
  // Hashes the text, not the pointer, because equal prefixes held by different pointers compare
  // equal; prefix must not be null.
  h = mix_hash(h, std::hash<std::string_view>{}(*k.prefix));
  h = mix_hash(h, std::hash<std::uint64_t>{}(k.manifest_version));
  return mix_hash(h, std::hash<std::uint64_t>{}(k.store));
}

std::uint64_t NodeCache::weight(const NodeCacheKey& key, const NodeAnswer& answer) {
  if (!answer) return 80 + key.label.size();
  std::uint64_t w = 176 + key.label.size();
  for (const auto& label : answer->labels) w += label.size();
  for (const auto& [name, value] : answer->properties) w += name.size() + 64;
  return w;
}

SharedNodeAnswer NodeCache::get(const NodeCacheKey& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    counters_.misses.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  counters_.hits.fetch_add(1, std::memory_order_relaxed);
  return it->second.answer;
}

void NodeCache::insert(const NodeCacheKey& key, SharedNodeAnswer answer) {
  const std::uint64_t w = weight(key, *answer);
  counters_.inserts.fetch_add(1, std::memory_order_relaxed);
  auto sub = [this](std::uint64_t x) { usage_ = usage_ >= x ? usage_ - x : 0; };

  std::lock_guard lock(mu_);
  if (auto old = entries_.find(key); old != entries_.end()) {
    sub(weight(old->first, *old->second.answer));
    // Equal keys share a manifest version, so the new key's version and the old tick find the old
    // order_ entry.
    order_.erase({key.manifest_version, old->second.tick});
  }
  // The new entry is not in order_ yet, so it cannot evict itself. One heavier than the budget
  // empties the cache and is still stored: an absent answer with a 30-byte label weighs 110
  // against a budget of 100.
  while (usage_ + w > budget_ && !order_.empty()) {
    auto oldest = order_.begin();
    if (auto victim = entries_.find(oldest->second); victim != entries_.end()) {
      sub(weight(victim->first, *victim->second.answer));
      entries_.erase(victim);
      counters_.evictions.fetch_add(1, std::memory_order_relaxed);
    }
    order_.erase(oldest);
  }
  const std::uint64_t tick = next_tick_++;
  order_.emplace(std::pair{key.manifest_version, tick}, key);
  entries_.insert_or_assign(key, Entry{std::move(answer), tick});
  usage_ = usage_ + w < usage_ ? UINT64_MAX : usage_ + w;
}

std::uint64_t NodeCache::usage() const {
  std::lock_guard lock(mu_);
  return usage_;
}

std::size_t NodeCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace korvel::read
