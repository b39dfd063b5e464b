// The memtable's map of entries with a second index of its edge keys ordered by type, destination,
// source. Entry keys order edges by type, source, destination, so a node's outgoing edges are one
// run of the map but its incoming ones are spread over every source of the type; the index makes
// them one run as well. Keys are only ever inserted or replaced, so the index only ever grows with
// the map, and copying both stays O(1).
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/storage/mem_key.h"
#include "korvel/storage/persistent_map.h"
#include "korvel/storage/wal_entry.h"

namespace korvel::storage {

struct MemEntry {
  WalOp op;
  std::uint64_t lsn = 0;
  friend bool operator==(const MemEntry&, const MemEntry&) = default;
};

// An edge key with its ends swapped in the order: type, then destination, then source.
struct IncomingKey {
  std::string edge_type;
  core::NodeId dst;
  core::NodeId src;
  friend bool operator==(const IncomingKey&, const IncomingKey&) = default;
  friend std::strong_ordering operator<=>(const IncomingKey& a, const IncomingKey& b) {
    if (const int c = a.edge_type.compare(b.edge_type); c != 0) return c <=> 0;
    if (const auto c = MemKey::compare_ids(a.dst, b.dst); c != 0) return c;
    return MemKey::compare_ids(a.src, b.src);
  }
};

class MemMap {
 public:
  using Entries = PersistentMap<MemKey, MemEntry>;
  using Iterator = Entries::Iterator;
  struct Present {};
  using Incoming = PersistentMap<IncomingKey, Present>;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const MemEntry* find(const MemKey& key) const { return entries_.find(key); }
  Iterator begin() const { return entries_.begin(); }
  Iterator end() const { return entries_.end(); }
  Iterator lower_bound(const MemKey& key) const { return entries_.lower_bound(key); }

  // Puts `value` under `key`, replacing any value there; returns the replaced value.
  // With `deferred`, a new edge key's incoming entry is appended there instead, for
  // add_incoming to put in later; the map is incomplete until then.
  std::optional<MemEntry> insert(MemKey key, MemEntry value, std::vector<IncomingKey>* deferred = nullptr) {
    const MemKey::Edge* edge = key.as_edge();
    std::optional<IncomingKey> swapped;
    if (edge) swapped = IncomingKey{edge->edge_type, edge->dst, edge->src};
    std::optional<MemEntry> replaced = entries_.insert(std::move(key), std::move(value));
    if (swapped && !replaced) {
      if (deferred)
        deferred->push_back(std::move(*swapped));
      else
        incoming_.insert(std::move(*swapped), Present{});
    }
    return replaced;
  }

  // Puts a key-sorted run in the entries alone, as PersistentMap::insert_sorted does; the caller
  // puts the edge keys' incoming entries in with add_incoming (the map is incomplete until then).
  template <class KeyAt, class Take, class Replaced>
  void insert_entries_sorted(std::size_t count, KeyAt&& key_at, Take&& take, Replaced&& replaced) {
    entries_.insert_sorted(count, key_at, take, replaced);
  }

  // Puts deferred incoming entries in, sorted first: a batch of new edges, in any order, then
  // costs one walk over the index rather than a descent per edge. A key already indexed
  // (or given twice) is simply put again.
  void add_incoming(std::vector<IncomingKey> keys);

  // The edge keys by type, destination, source.
  const Incoming& incoming() const { return incoming_; }

 private:
  Entries entries_;
  Incoming incoming_;
};

}  // namespace korvel::storage
