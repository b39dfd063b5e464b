// One sharded, weighted LRU cache shared by every size-bounded cache of the read path. Keys are
// spread over the shards by hash (eight unless the cache says otherwise); each shard has its own
// lock, its own slice of the capacity and evicts its least recently used entries first when the
// weights it holds exceed that slice. A cache of few, large entries (whole objects, decoded row
// groups) takes one shard: an entry may then use the whole capacity, and the lock is cheap beside
// the fetch or decode each entry saves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvel::read {

template <class K, class V, class Weigher, class Hash = std::hash<K>, std::size_t Shards = 8>
class ShardedLruCache {
 public:
  static constexpr std::size_t kShards = Shards;
  static_assert(kShards > 0);

  // A capacity of 0 is taken as 1. Shard i gets capacity / kShards, plus 1 when i < capacity % kShards.
  explicit ShardedLruCache(std::uint64_t capacity, Weigher weigher = Weigher(), Hash hash = Hash())
      : weigher_(std::move(weigher)), hash_(std::move(hash)) {
    if (capacity == 0) capacity = 1;
    for (std::size_t i = 0; i < kShards; ++i)
      shards_[i].capacity = capacity / kShards + (i < capacity % kShards ? 1 : 0);
  }

  ShardedLruCache(const ShardedLruCache&) = delete;
  ShardedLruCache& operator=(const ShardedLruCache&) = delete;

  // A copy of the cached value (values are meant to be cheap shared handles); a hit makes the
  // entry the most recently used of its shard.
  std::optional<V> get(const K& key) {
    Shard& s = shard_of(key);
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->value;
  }

  // Replaces an entry of the same key. An entry heavier than its whole shard is not kept: it
  // could only live by emptying the shard, and a reader that misses simply goes to the store.
  void insert(K key, V value) {
    const std::uint64_t weight = weigher_(key, value);
    Shard& s = shard_of(key);
    std::lock_guard lock(s.mu);
    if (auto it = s.index.find(key); it != s.index.end()) s.remove(it->second);
    if (weight > s.capacity) return;
    while (!s.lru.empty() && s.usage + weight > s.capacity) s.remove(std::prev(s.lru.end()));
    s.lru.push_front(Entry{std::move(key), std::move(value), weight});
    s.index.emplace(s.lru.front().key, s.lru.begin());
    s.usage += weight;
  }

  // Drops every entry whose key satisfies `pred`.
  template <class Pred>
  void erase_if(Pred pred) {
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      for (auto it = s.lru.begin(); it != s.lru.end();) {
        auto next = std::next(it);
        if (pred(it->key)) s.remove(it);
        it = next;
      }
    }
  }

  // The weights held, summed shard by shard (each shard read under its own lock).
  std::uint64_t usage() const {
    std::uint64_t total = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      total += s.usage;
    }
    return total;
  }
  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      total += s.index.size();
    }
    return total;
  }
  std::uint64_t shard_capacity(std::size_t shard) const { return shards_[shard].capacity; }
  std::size_t shard_index(const K& key) const { return hash_(key) % kShards; }

 private:
  struct Entry {
    K key;
    V value;
    std::uint64_t weight;
  };
  struct Shard {
    using Iter = typename std::list<Entry>::iterator;
    void remove(Iter it) {
      usage -= it->weight;
      index.erase(it->key);
      lru.erase(it);
    }
    mutable std::mutex mu;
    std::uint64_t capacity = 0;
    std::uint64_t usage = 0;
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<K, Iter, Hash> index;
  };

  Shard& shard_of(const K& key) { return shards_[shard_index(key)]; }

  Weigher weigher_;
  Hash hash_;
  std::array<Shard, kShards> shards_;
};

}  // namespace korvel::read
