// The process-wide cache of built adjacencies, keyed by store, namespace, edge type, direction and
// the edge tables an adjacency was built from, within a byte budget. An adjacency holds only what
// those tables hold (reads merge the memtable in), so a commit that adds no table keeps it and a
// flush, which changes the tables, misses it. Eviction takes the oldest manifest version first.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "korvel/base/result.h"
#include "korvel/base/striped_locks.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/adjacency.h"
#include "korvel/read/edge_table_cursor.h"
#include "korvel/read/node_cache.h"

namespace korvel::read {

struct AdjacencyKey {
  std::uint64_t store = 0;  // StoreHandle::identity
  std::shared_ptr<const std::string> prefix;
  // The manifest version the entry was built at: it orders eviction and is not part of identity.
  std::uint64_t manifest_version = 0;
  std::string edge_type;
  EdgeDirection direction = EdgeDirection::Out;
  // The relative paths of the group's tables in group order, each followed by a newline. Table
  // objects are immutable and never reuse a path, so equal lists mean equal contents.
  std::string tables;

  friend bool operator==(const AdjacencyKey& a, const AdjacencyKey& b) {
    return a.store == b.store && a.direction == b.direction && a.edge_type == b.edge_type && a.tables == b.tables &&
           (a.prefix == b.prefix || *a.prefix == *b.prefix);
  }
};

// Lookups of one adjacency answered through ranged reads of its tables before it is built: a
// ranged lookup costs a small part of a build (the node's run, the edge index and, with
// properties, its stream rows), so building pays only once lookups keep coming. A build costs
// about as much as a ranged lookup per few hundred edges and holds every edge in memory: a large
// type allows a lookup per kEdgesPerRangedLookup of its edges first, so a walk of a few hops from
// one node never builds it, while a scan of many nodes loses little before it does.
inline constexpr std::uint32_t kRangedLookupsBeforeBuild = 4;
inline constexpr std::uint64_t kEdgesPerRangedLookup = 4096;

// The ranged lookups allowed before building the adjacency of tables holding `edges` edges.
inline std::uint64_t ranged_lookups_before_build(std::uint64_t edges) {
  return std::max<std::uint64_t>(kRangedLookupsBeforeBuild, edges / kEdgesPerRangedLookup);
}

struct AdjacencyKeyHash {
  std::size_t operator()(const AdjacencyKey& k) const;
};

class AdjacencyCache {
 public:
  // A budget of 0 is taken as 1.
  explicit AdjacencyCache(std::uint64_t budget) : budget_(budget == 0 ? 1 : budget) {}

  // The cached adjacency, or null; counts a hit or a miss.
  std::shared_ptr<const Csr> get(const AdjacencyKey& key);

  // The cached adjacency, or one built by `build` and stored. One build of a key runs at a time:
  // a reader that misses a key another is building waits for it and takes what it stored (readers
  // beside each other would otherwise each build and hold a copy). A failed build stores nothing.
  core::StorageResult<std::shared_ptr<const Csr>> get_or_build(const AdjacencyKey& key,
                                                               const std::function<core::StorageResult<Csr>()>& build);

  // True for the first `allowed` times `key` is asked for while it is not cached, and counted:
  // those lookups are answered from the partner blocks of the edge tables, and only the next one
  // builds the whole adjacency. Counts neither a hit nor a miss.
  bool ranged_request(const AdjacencyKey& key, std::uint64_t allowed);

  // The stream cursors of edge tables, which share the budget: they get what the adjacencies leave.
  EdgeCursorCache& cursors() { return cursors_; }
  std::uint64_t cursor_room() const;

  const CacheCounters& counters() const { return counters_; }
  // Bytes of the adjacencies and of the cursors.
  std::uint64_t used_bytes() const;
  std::size_t size() const;
  std::uint64_t budget() const { return budget_; }

 private:
  // Evicts, oldest manifest version first (then edge type, byte-wise), until `weight` fits or the
  // cache is empty. Called with both locks held.
  void make_room(std::uint64_t weight);

  // The cached adjacency or null, counting nothing.
  std::shared_ptr<const Csr> find(const AdjacencyKey& key) const;

  CacheCounters counters_;
  base::StripedLocks<std::mutex> build_mu_;  // by key hash: held while a key is built, never inside entries_mu_
  mutable std::mutex entries_mu_;
  std::unordered_map<AdjacencyKey, std::shared_ptr<const Csr>, AdjacencyKeyHash> entries_;
  // Keys asked for and not built yet, with the lookups answered without building; emptied when it
  // grows past a bound.
  std::unordered_map<AdjacencyKey, std::uint64_t, AdjacencyKeyHash> requested_;
  mutable std::mutex usage_mu_;  // taken only inside entries_mu_
  std::uint64_t used_bytes_ = 0;
  std::atomic<std::uint64_t> adjacency_bytes_{0};  // used_bytes_, readable without the locks
  const std::uint64_t budget_;
  EdgeCursorCache cursors_;
};

class Snapshot;

// The adjacency of the snapshot's tables of `edge_type` in `direction` from the snapshot's
// adjacency cache (which it must have), built on a miss.
core::StorageResult<std::shared_ptr<const Csr>> cached_adjacency(const Snapshot& snapshot, std::string_view edge_type,
                                                                 EdgeDirection direction);

// The process's adjacency cache, created from the settings at the first call; null when
// KORVEL_ADJACENCY was "0" then.
std::shared_ptr<AdjacencyCache> process_adjacency_cache();

}  // namespace korvel::read
