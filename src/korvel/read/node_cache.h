// The process-wide second level of node lookups: answers (a node, or known absent) keyed by label,
// store, namespace, manifest version and id. A new manifest version misses every older entry, and
// eviction takes the lowest manifest version first, oldest insertion first within it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvel/read/node_view.h"

namespace korvel::read {

struct CacheCounters {
  std::atomic<std::uint64_t> hits{0}, misses{0}, inserts{0}, evictions{0};
};

struct NodeCacheKey {
  std::string label;
  std::uint64_t store = 0;  // StoreHandle::identity
  std::shared_ptr<const std::string> prefix;
  std::uint64_t manifest_version = 0;
  core::NodeId id;

  friend bool operator==(const NodeCacheKey& a, const NodeCacheKey& b) {
    return a.store == b.store && a.manifest_version == b.manifest_version && a.id == b.id &&
           a.label == b.label && (a.prefix == b.prefix || *a.prefix == *b.prefix);
  }
};

struct NodeCacheKeyHash {
  std::size_t operator()(const NodeCacheKey& k) const;
};

class NodeCache {
 public:
  // A budget of 0 is taken as 1.
  explicit NodeCache(std::uint64_t budget) : budget_(budget == 0 ? 1 : budget) {}

  // Null when not cached; otherwise the cached answer (a node, or absent), shared.
  SharedNodeAnswer get(const NodeCacheKey& key);
  void insert(const NodeCacheKey& key, SharedNodeAnswer answer);
  void insert(const NodeCacheKey& key, const NodeAnswer& answer) {
    insert(key, std::make_shared<const NodeAnswer>(answer));
  }

  // 80 + label for an absent answer; 176 + label + label names + (name + 64) per property.
  static std::uint64_t weight(const NodeCacheKey& key, const NodeAnswer& answer);

  const CacheCounters& counters() const { return counters_; }
  std::uint64_t usage() const;
  std::size_t size() const;
  std::uint64_t budget() const { return budget_; }

 private:
  struct Entry {
    SharedNodeAnswer answer;
    std::uint64_t tick;
  };
  CacheCounters counters_;
  mutable std::mutex mu_;
  std::unordered_map<NodeCacheKey, Entry, NodeCacheKeyHash> entries_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, NodeCacheKey> order_;  // (version, tick)
  std::uint64_t next_tick_ = 0;
  std::uint64_t usage_ = 0;
  const std::uint64_t budget_;
};

}  // namespace korvel::read
